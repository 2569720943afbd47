// Several pages at once on one host: a page waiting for a slow answer holds up neither another page's
// calls nor any page's events; a page that closes mid-call is released (the runtime sees its link end); a
// host killed mid-call gives the page PLUGIN_DISCONNECTED, and the next setup works with a new host.
//   node pages-at-once.mjs --bin build/native/bin
import fs from "node:fs";
import * as h from "./harness.mjs";

const options = h.parseOptions (process.argv.slice (2));
const layout = await h.layOut (options, "pages");
const runtime = await h.startRuntime (layout);
const { server, port } = await h.startServer ();
const context = await h.launchBrowser (layout);
const tabURL = (name) => "http://" + name + ":" + port + "/pages/tab.html";

async function readyTab (name) {
    const page = await context.newPage ();
    h.watchPage (page, name);
    await page.goto (tabURL (name));
    const ready = await page.evaluate (async () => window.t.create () && (await window.t.ready ()));
    h.check (ready === true, "a tab of " + name + " gets ready");
    return page;
}

async function inCall (page) {
    return page.evaluate (async () => {
        if ((await window.t.login ()) !== "SUCCESS")
            return "login failed";
        const callId = await window.t.plugin.startCall ("echo.peer@halcyra.com", "video", "test", "", "");
        await window.t.waitForEvent ("onCallConnected");
        return { callId: callId, events: window.t.events.map ((e) => e.name) };
    });
}

const controlValue = async (command) => (await runtime.control (command))[0] || "";

try {
    // Two tabs: one waits for a slow answer while the other calls and both get their events.
    const first = await readyTab ("www.halcyra.com");
    const second = await readyTab ("second.halcyra.com");
    await runtime.control ("answer-delay 1500");
    const slow = first.evaluate (async () => {
        const value = await window.t.plugin.isLoggedIn ();
        return { value: value, at: Date.now () };
    });
    await new Promise ((resolve) => setTimeout (resolve, 200));
    await runtime.control ("incoming caller@halcyra.com");
    const meanwhile = await second.evaluate (async () => {
        const beat = await window.t.plugin.heartBeat ();
        const beatAt = Date.now ();
        const ringing = await window.t.waitForEvent ("onIncomingCall");
        return { beat: beat, beatAt: beatAt, ringingAt: ringing.at, caller: ringing.args[1] };
    });
    const firstRinging = await first.evaluate (() => window.t.waitForEvent ("onIncomingCall").then ((e) => e.at));
    const answered = await slow;
    h.check (meanwhile.beatAt < answered.at, "the second tab's heartBeat resolved while the first tab's isLoggedIn waited",
             JSON.stringify ({ meanwhile, answered }));
    h.check (meanwhile.ringingAt < answered.at && firstRinging < answered.at,
             "both tabs got onIncomingCall while the first tab's isLoggedIn waited", JSON.stringify ({ meanwhile, answered, firstRinging }));
    h.check (answered.value === false, "the slow isLoggedIn still resolves with the runtime's answer", JSON.stringify (answered));
    await runtime.control ("answer-delay 0");
    await first.evaluate (() => window.t.plugin.hangUp ());
    await h.waitFor (async () => (await controlValue ("state")).includes (" call=0 "), "the incoming call to end", 10000);
    await first.close ();
    await second.close ();
    await h.waitFor (async () => (await controlValue ("clients")) === "ok 0", "the tabs' link to end", 15000);

    // A page that closes in the middle of a call: its instance is released and the runtime's link ends.
    const hostsBefore = h.hostProcesses (layout);
    const caller = await readyTab ("www.halcyra.com");
    const { callId, events } = await inCall (caller);
    h.check (typeof callId === "string" && callId.startsWith ("call-"), "the tab is in call " + callId);
    const ringing = events.indexOf ("onOutGoingCall"), connected = events.indexOf ("onCallConnected");
    h.check (ringing >= 0 && ringing < connected, "its events came in their order: onOutGoingCall, then onCallConnected",
             events.join (", "));
    h.check ((await controlValue ("clients")) === "ok 1", "the host holds one link to the runtime");
    await caller.close ();
    const plugins = await h.waitFor (async () => ((await controlValue ("plugins")) === "ok" || (await controlValue ("plugins")) === "ok ") && "none",
                                     "the runtime to hear the instance's Destroy", 10000).catch ((e) => e.message);
    h.check (plugins === "none", "the closed page's plug-in was destroyed at the runtime", plugins);
    const clients = await h.waitFor (async () => (await controlValue ("clients")) === "ok 0" && "ok 0",
                                     "the link to end", 10000).catch ((e) => e.message);
    h.check (clients === "ok 0", "the runtime sees the link end once the last instance is released", clients);
    const hosts = h.hostProcesses (layout);
    h.check (hosts.length > 0 && h.isRunning (hosts[hosts.length - 1]), "the host keeps running for the browser",
             JSON.stringify ({ hostsBefore, hosts }));

    // The host killed mid-call.
    const victim = await readyTab ("www.halcyra.com");
    await victim.evaluate (async () => {
        await window.t.login ();
        await window.t.plugin.startCall ("echo.peer@halcyra.com", "video", "test", "", "");
    });
    const killed = h.hostProcesses (layout).filter (h.isRunning);
    h.check (killed.length === 1, "one host runs before the kill", JSON.stringify (killed));
    // A call in flight when the host goes: the runtime answers nothing now.
    await runtime.control ("never-answer on");
    await victim.evaluate (() => {
        window.pendingCall = window.t.plugin.getNodeInfo ().then (() => "resolved", (e) => e.code);
    });
    await new Promise ((resolve) => setTimeout (resolve, 200));
    process.kill (killed[0], "SIGKILL");
    const lost = await victim.evaluate (() => window.t.waitForEvent ("onError").then ((e) => e.args));
    h.check (lost[0] === "PLUGIN_DISCONNECTED", "the page gets onError PLUGIN_DISCONNECTED", JSON.stringify (lost));
    const pendingOutcome = await victim.evaluate (() => window.pendingCall);
    h.check (pendingOutcome === "PLUGIN_DISCONNECTED", "the call in flight is rejected with PLUGIN_DISCONNECTED",
             pendingOutcome);
    await runtime.control ("never-answer off");
    const again = await victim.evaluate (async () => ({
        before: typeof window.t.plugin.tryLogin,
        ready: await window.t.ready (),
        after: typeof window.t.plugin.tryLogin
    }));
    h.check (again.before === "undefined" && again.ready === true && again.after === "function",
             "a later setup works again", JSON.stringify (again));
    const now = h.hostProcesses (layout).filter (h.isRunning);
    h.check (now.length === 1 && now[0] !== killed[0], "with a new host", JSON.stringify ({ killed, now }));
    await victim.close ();
} finally {
    await context.close ();
    server.close ();
    await runtime.stop ();
}
await h.waitFor (() => h.hostProcesses (layout).every ((pid) => !h.isRunning (pid)), "every host to exit", 10000)
    .then (() => h.check (true, "every host exited with the browser"),
           () => h.check (false, "every host exited with the browser", h.hostProcesses (layout).filter (h.isRunning).join (" ")));
h.checkHostLog (layout);
if (!options.keep && !options.work)
    fs.rmSync (layout.work, { recursive: true, force: true });
process.exit (h.summary ());
