// The native messaging host on a pipe, as a browser starts it, with no browser: a table of malformed
// messages (each must get its error reply and leave the host serving), the framing of both directions
// with lengths whose bytes are 0x0A, 0x0D and 0x1A (which a Windows host in text mode would corrupt), a
// header that arrives byte by byte, and the exit when the input ends.
//   node pipe-cases.mjs --bin build/native/bin [--variant native|windows]
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { prepareWine } from "../current-browser/harness.mjs";

const sourceDir = path.resolve (path.dirname (fileURLToPath (import.meta.url)), "../..");
const argv = process.argv.slice (2);
const option = (name, fallback) => (argv.includes (name) ? argv[argv.indexOf (name) + 1] : fallback);
const bin = option ("--bin", "");
const variant = option ("--variant", "native");
const windows = variant === "windows";
let passes = 0, failures = 0;

function check (condition, what, detail) {
    if (condition) {
        ++passes;
        console.log ("ok: " + what);
    } else {
        ++failures;
        console.log ("FAILED: " + what + (detail !== undefined ? "\n    " + String (detail).slice (0, 2000) : ""));
    }
}

// The host in a plug-in folder of its own (it finds no runtime there, which these cases never need).
const work = fs.mkdtempSync (path.join (os.tmpdir (), "halcyra-pipe-" + variant + "-"));
const plugin = path.join (work, "Plugin");
fs.mkdirSync (plugin, { recursive: true });
fs.mkdirSync (path.join (work, "Common"));
const hostFile = path.join (bin, windows ? "HalcyraVideoCallingBridge.exe" : "halcyra-bridge");
const host = path.join (plugin, path.basename (hostFile));
fs.copyFileSync (hostFile, host);
fs.chmodSync (host, 0o755);

const wineInstance = "native-messaging-pipe";
if (windows)
    prepareWine (wineInstance);
const child = windows
    ? spawn ("bash", [path.join (sourceDir, "scripts/wine-run.sh"), host, "chrome-extension://pipe-test/"],
             { cwd: plugin, env: { ...process.env, HY_WINE_INSTANCE: wineInstance }, stdio: ["pipe", "pipe", "pipe"] })
    : spawn (host, ["chrome-extension://pipe-test/"], { cwd: plugin, stdio: ["pipe", "pipe", "pipe"] });
let stderr = "";
child.stderr.on ("data", (d) => { stderr += d; });
const exited = new Promise ((resolve) => child.on ("exit", (code, signal) => resolve ({ code, signal })));

// Replies as they arrive: length-prefixed JSON in the machine's byte order (little-endian here).
let pending = Buffer.alloc (0);
const replies = [];
const rawLengths = [];
let replied = false;
let waiter = null;
child.stdout.on ("data", (data) => {
    pending = Buffer.concat ([pending, data]);
    while (pending.length >= 4) {
        const length = pending.readUInt32LE (0);
        if (pending.length < 4 + length)
            break;
        const body = pending.subarray (4, 4 + length).toString ("utf8");
        pending = pending.subarray (4 + length);
        rawLengths.push (length);
        let message;
        try {
            message = JSON.parse (body);
        } catch (e) {
            message = { unparsable: body.slice (0, 200) };
        }
        replies.push ({ message, body, length });
        replied = true;
        if (waiter)
            waiter ();
    }
});

// The first reply also waits for the host to start: under Wine that is wineserver and the program, while
// other tests start theirs.
function nextReply (timeoutMs = replied ? (windows ? 20000 : 5000) : (windows ? 90000 : 20000)) {
    return new Promise ((resolve) => {
        const look = () => {
            if (replies.length > 0) {
                waiter = null;
                clearTimeout (timer);
                resolve (replies.shift ());
            }
        };
        const timer = setTimeout (() => { waiter = null; resolve (null); }, timeoutMs);
        waiter = look;
        look ();
    });
}

function frame (body) {
    const bytes = Buffer.isBuffer (body) ? body : Buffer.from (body, "utf8");
    const header = Buffer.alloc (4);
    header.writeUInt32LE (bytes.length, 0);
    return Buffer.concat ([header, bytes]);
}

const send = (body) => child.stdin.write (frame (body));

// [what, message body (text or bytes), expected code, expected instance, expected call]
const bad = "BAD_MESSAGE";
const call = (fields) => JSON.stringify (Object.assign ({ type: "call", instance: "i1", call: 7, method: "heartBeat", args: [] }, fields));
const cases = [
    ["not JSON", "{\"type\":", bad],
    ["an empty message", "", bad],
    ["a JSON array", "[1,2]", bad],
    ["a JSON text", "\"create\"", bad],
    ["text after the value", call ({}) + " x", bad],
    ["a member given twice", "{\"type\":\"call\",\"type\":\"call\"}", bad],
    ["single quotes", "{'type':'call'}", bad],
    ["invalid UTF-8", Buffer.from ([0x7b, 0x22, 0xff, 0xfe, 0x22, 0x3a, 0x31, 0x7d]), bad],
    ["an overlong UTF-8 form", Buffer.concat ([Buffer.from ("{\"type\":\"call\",\"x\":\""), Buffer.from ([0xc0, 0xaf]), Buffer.from ("\"}")]), bad],
    ["an unpaired surrogate escape", "{\"type\":\"call\",\"instance\":\"\\ud800\"}", bad],
    ["U+0000 in a string", call ({ method: "log", args: ["a\u0000b"] }), bad],
    ["a control character in a string", "{\"type\":\"call\",\"instance\":\"a\tb\"}", bad],
    ["no type", JSON.stringify ({ instance: "i1" }), bad, "i1"],
    ["an unknown type", JSON.stringify ({ type: "eval", instance: "i1" }), bad, "i1"],
    ["a type that is no text", JSON.stringify ({ type: 1, instance: "i1" }), bad, "i1"],
    ["an instance id with a slash", JSON.stringify ({ type: "destroy", instance: "a/b" }), bad],
    ["an instance id of 65 characters", JSON.stringify ({ type: "destroy", instance: "a".repeat (65) }), bad],
    ["a create without its page", JSON.stringify ({ type: "create", instance: "i1" }), bad, "i1"],
    ["a create with an empty page", JSON.stringify ({ type: "create", instance: "i1", page: "" }), bad, "i1"],
    ["a create with a page of 8193 characters", JSON.stringify ({ type: "create", instance: "i1", page: "h".repeat (8193) }), bad, "i1"],
    ["a create with an unknown member", JSON.stringify ({ type: "create", instance: "i1", page: "http://www.halcyra.com/", url: "x" }), bad, "i1"],
    ["a create whose parameters hold more than L", JSON.stringify ({ type: "create", instance: "i1", page: "http://www.halcyra.com/", parameters: { L: "a", M: "b" } }), bad, "i1"],
    ["a create whose L is a number", JSON.stringify ({ type: "create", instance: "i1", page: "http://www.halcyra.com/", parameters: { L: 5 } }), bad, "i1"],
    ["a call without a method", JSON.stringify ({ type: "call", instance: "i1", call: 7, args: [] }), bad, "i1", 7],
    ["a call of a method the plug-in does not have", call ({ method: "eval" }), bad, "i1", 7],
    ["a call of an inherited name", call ({ method: "toString" }), bad, "i1", 7],
    ["a call without a call id", JSON.stringify ({ type: "call", instance: "i1", method: "log", args: [] }), bad, "i1"],
    ["a negative call id", call ({ call: -1 }), bad, "i1"],
    ["a fractional call id", call ({ call: 1.5 }), bad, "i1"],
    ["a call id over 2^31-1", call ({ call: 2147483648 }), bad, "i1"],
    ["args that are no array", call ({ args: "x" }), bad, "i1", 7],
    ["17 arguments", call ({ args: new Array (17).fill ("a") }), bad, "i1", 7],
    ["an array argument", call ({ args: [[1]] }), bad, "i1", 7],
    ["an object argument without its number", call ({ args: [{ fn: 1 }] }), bad, "i1", 7],
    ["an object argument with a negative number", call ({ args: [{ object: -1 }] }), bad, "i1", 7],
    ["nesting four deep", call ({ args: [{ object: { object: 1 } }] }), bad],
    ["nesting a hundred thousand deep", "[".repeat (100000) + "]".repeat (100000), bad],
    ["a number too large for a double", call ({ method: "log" }).replace ("\"args\":[]", "\"args\":[1e999]"), bad],
    ["a call of an instance that does not exist", call ({ instance: "nobody" }), "UNKNOWN_INSTANCE", "nobody", 7],
    ["a destroy of an instance that does not exist", JSON.stringify ({ type: "destroy", instance: "nobody" }), "UNKNOWN_INSTANCE", "nobody"]
];

for (const [what, body, code, instance, callId] of cases) {
    send (body);
    const reply = await nextReply ();
    const m = reply && reply.message;
    check (m && m.type === "error" && m.code === code && m.instance === instance && m.call === callId &&
           typeof m.message === "string" && m.message.length > 0,
           what + " -> " + code + (m ? " (" + m.message + ")" : ""), reply ? reply.body : "no reply");
}

// An instance, and what it refuses.
send (JSON.stringify ({ type: "create", instance: "p1", page: "http://www.halcyra.com/page.html", userAgent: "pipe test" }));
let reply = await nextReply ();
check (reply && reply.message.type === "created" && reply.message.instance === "p1", "create -> created", reply && reply.body);
send (JSON.stringify ({ type: "create", instance: "p1", page: "http://www.halcyra.com/page.html" }));
reply = await nextReply ();
check (reply && reply.message.code === "INSTANCE_EXISTS", "a second create of p1 -> INSTANCE_EXISTS", reply && reply.body);
send (JSON.stringify ({ type: "call", instance: "p1", call: 1, method: "tryLogin", args: ["a", "b", { object: 1 }] }));
reply = await nextReply ();
check (reply && reply.message.code === "NO_SUCH_METHOD" && reply.message.call === 1,
       "tryLogin before setup -> NO_SUCH_METHOD", reply && reply.body);
send (JSON.stringify ({ type: "call", instance: "p1", call: 2, method: "heartBeat", args: [] }));
reply = await nextReply ();
check (reply && reply.message.type === "result" && reply.message.call === 2 && reply.message.value === 1,
       "heartBeat -> 1", reply && reply.body);

// At most 64 instances at once (p1 is one): the 65th is refused, and a released one makes room again.
{
    for (let i = 2; i <= 64; ++i)
        send (JSON.stringify ({ type: "create", instance: "p" + i, page: "http://www.halcyra.com/page.html" }));
    const made = [];
    for (let i = 2; i <= 64; ++i) {
        const r = await nextReply ();
        if (r && r.message.type === "created")
            made.push (r.message.instance);
    }
    check (made.length === 63, "63 more instances are made", made.length);
    send (JSON.stringify ({ type: "create", instance: "p65", page: "http://www.halcyra.com/page.html" }));
    reply = await nextReply ();
    check (reply && reply.message.code === "TOO_MANY_INSTANCES" && reply.message.instance === "p65",
           "the 65th instance -> TOO_MANY_INSTANCES", reply && reply.body);
    for (let i = 2; i <= 64; ++i)
        send (JSON.stringify ({ type: "destroy", instance: "p" + i }));
    const released = [];
    for (let i = 2; i <= 64; ++i) {
        const r = await nextReply ();
        if (r && r.message.type === "destroyed")
            released.push (r.message.instance);
    }
    check (released.length === 63, "each destroy is answered by destroyed", released.length);
    send (JSON.stringify ({ type: "create", instance: "p65", page: "http://www.halcyra.com/page.html" }));
    reply = await nextReply ();
    check (reply && reply.message.type === "created", "then an instance can be made again", reply && reply.body);
    send (JSON.stringify ({ type: "destroy", instance: "p65" }));
    reply = await nextReply ();
    check (reply && reply.message.type === "destroyed", "and destroyed", reply && reply.body);
}

// Over the limit: read past whole, answered, and the next message is found where it starts.
const tooLong = "{\"type\":\"call\",\"instance\":\"p1\",\"call\":3,\"method\":\"log\",\"args\":[\"" + "x".repeat (1048576) + "\"]}";
send (tooLong);
reply = await nextReply ();
check (reply && reply.message.code === "MESSAGE_TOO_LARGE", "a message of " + tooLong.length + " bytes -> MESSAGE_TOO_LARGE",
       reply && reply.body);
send (JSON.stringify ({ type: "call", instance: "p1", call: 4, method: "heartBeat", args: [] }));
reply = await nextReply ();
check (reply && reply.message.call === 4 && reply.message.value === 2, "the message after it is read as usual",
       reply && reply.body);

// A header that arrives a byte at a time.
{
    const bytes = frame (JSON.stringify ({ type: "call", instance: "p1", call: 5, method: "heartBeat", args: [] }));
    for (let i = 0; i < 6; ++i) {
        child.stdin.write (bytes.subarray (i, i + 1));
        await new Promise ((resolve) => setTimeout (resolve, 20));
    }
    child.stdin.write (bytes.subarray (6));
    reply = await nextReply ();
    check (reply && reply.message.call === 5 && reply.message.value === 3, "a message that arrives in pieces", reply && reply.body);
}

// Lengths whose bytes a text-mode stream would change, in both directions: the message is padded with
// blanks to the length, and an unknown member name makes the error reply exactly as long.
for (const length of [0x0a, 0x0d, 0x1a, 0x10a, 0x11a, 0xa0a, 0x10a0d, 0x0a1a0d, 0xd0a]) {
    if (length < 0x60) {
        // Too short for the reply trick: a short message with blanks, its reply only checked for content.
        const body = "[" + " ".repeat (length - 2) + "]";
        send (body);
        reply = await nextReply ();
        check (reply && reply.message.code === bad, "a message of " + length + " bytes (0x" + length.toString (16) + ")", reply && reply.body);
        continue;
    }
    const empty = JSON.stringify ({ type: "error", instance: "fr", code: bad, message: "unknown member \"\"" });
    const name = "n".repeat (length - empty.length);
    const body = JSON.stringify ({ type: "destroy", instance: "fr", [name]: 1 });
    const padded = body.length <= length ? body + " ".repeat (length - body.length) : body;
    send (padded);
    reply = await nextReply ();
    check (reply && reply.length === length && reply.message.code === bad && reply.message.message === "unknown member \"" + name + "\"",
           "a message of " + padded.length + " bytes (0x" + padded.length.toString (16) + ") and its reply of 0x" + length.toString (16),
           reply && ("length " + reply.length + ": " + reply.body.slice (0, 200)));
}

// A reply the browser would refuse (over 1,048,576 bytes) is not sent: an error says so in its place.
{
    const name = "n".repeat (1048576 - 60);
    const body = JSON.stringify ({ type: "destroy", instance: "big", [name]: 1 });
    send (body);
    reply = await nextReply ();
    check (body.length <= 1048576 && reply && reply.message.code === "MESSAGE_TOO_LARGE" && reply.message.instance === "big" &&
           reply.length < 1000, "a reply of more than 1,048,576 bytes is replaced by MESSAGE_TOO_LARGE", reply && reply.body);
    check (rawLengths.every ((n) => n <= 1048576), "no message the host wrote is over 1,048,576 bytes");
}

// The end of the input: the instance is released as a destroy would, and the host exits.
child.stdin.end ();
reply = await nextReply ();
check (reply && reply.message.type === "destroyed" && reply.message.instance === "p1", "the end of the input releases p1",
       reply && reply.body);
const end = await Promise.race ([exited, new Promise ((resolve) => setTimeout (() => resolve ("timeout"), windows ? 30000 : 10000))]);
check (end !== "timeout" && end.code === 0, "the host exits with 0 when its input ends", JSON.stringify (end) + "\n" + stderr);
if (end === "timeout")
    child.kill ("SIGKILL");
const reports = stderr.split ("\n").filter ((l) => /Sanitizer|runtime error:/.test (l));
check (reports.length === 0, "the host's standard error holds no sanitizer report", reports.slice (0, 20).join ("\n"));
fs.rmSync (work, { recursive: true, force: true });
console.log (passes + " passed, " + failures + " failed");
process.exit (failures === 0 ? 0 : 1);
