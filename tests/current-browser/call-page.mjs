// examples/call-current.html in headless Chromium through the extension and the native messaging host,
// against the reference runtime that the host starts itself (nothing runs before the page). Prints the
// page's console as a transcript, then what the host left behind; exit 0 when the whole call passed.
//   node call-page.mjs --bin build/native/bin [--variant native|windows] [--work DIR]
import fs from "node:fs";
import * as h from "./harness.mjs";

const options = h.parseOptions (process.argv.slice (2));
const started = Date.now ();
const say = (text) => console.log ("[" + String (((Date.now () - started) / 1000).toFixed (3)).padStart (7) + "] " + text);

const layout = await h.layOut (options, "call-" + options.variant);
say ("browser: " + h.chromiumPath + " --headless=new, extension " + layout.extensionId + " (unpacked " + h.extensionDir + ")");
say ("host: " + layout.hostPath + " (" + (layout.windows ? "under Wine" : "native") + "), runtime " + layout.runtimePath +
     ", connectivity folder " + layout.install + "/Common");

const { server, port } = await h.startServer ();
const context = await h.launchBrowser (layout);
const url = "http://www.halcyra.com:" + port + "/examples/call-current.html";
say ("browser: opening " + url);

const page = await context.newPage ();
const lines = h.watchPage (page, "page", say);
await page.goto (url);
// The page ends with window.close (), which a browser refuses to a window that no script opened: its last
// console line tells the end.
const outcome = await h.waitFor (() => lines.some ((l) => l.startsWith ("done") || l.startsWith ("FAILED")) && "finished",
                                 "the page to finish", 60000).catch (() => "timed out after 60 s");

await context.close ();
server.close ();

// What the host left behind: its processes, its standard error, the runtime, the plug-in log.
await h.waitFor (() => h.hostProcesses (layout).every ((pid) => !h.isRunning (pid)), "the host to exit", 10000).catch (() => {});
const hosts = h.hostProcesses (layout);
say ("host: " + hosts.length + " host process(es) started: " + hosts.join (", ") + "; still running: " +
     (hosts.filter (h.isRunning).join (", ") || "none"));
for (const line of fs.readFileSync (layout.stderrFile, "utf8").split ("\n").filter (Boolean))
    say ("host stderr: " + line);
const portFile = layout.install + "/Common/port";
say ("runtime: port file " + (fs.existsSync (portFile) ? "still there: " + fs.readFileSync (portFile, "utf8").slice (0, 40) + "..." : "removed (the runtime quit cleanly)"));
const logs = fs.readdirSync (layout.plugin).filter ((f) => /^webplugin-.*\.log$/.test (f));
say ("host: plug-in log " + (logs.length ? logs.map ((f) => layout.plugin + "/" + f).join (", ") : "none written"));

h.check (outcome === "finished", "the page finished its scenario", outcome);
const done = lines.find ((l) => l.startsWith ("done") || l.startsWith ("FAILED"));
h.check (done === "done: call made and finished, runtime shut down", "the whole call: " + (done || "no outcome"), lines.join ("\n"));
for (const expected of ["setup accepted after", "logging in as", "logged in (login status", "ringing at", "connected",
                        "call quality:", "hanging up call", "finished; asking the runtime to quit"])
    h.check (lines.some ((l) => l.includes (expected)), "the page saw \"" + expected + "\"");
h.check (!lines.some ((l) => l.includes ("WRONG_VERSION") || l.includes ("SERVER_NOT_FOUND")),
         "the host found the runtime beside it, of its own version");
h.check (lines.some ((l) => l.startsWith ("before setup, plugin.tryLogin is undefined; heartBeat() = 1")),
         "before setup only the first five methods exist, heartBeat resolves 1");
h.check (hosts.length === 1 && !hosts.some (h.isRunning), "one host served the page and exited when the browser closed");
h.check (!fs.existsSync (portFile), "the runtime the host started has quit");
h.checkHostLog (layout);
if (!options.keep && !options.work)
    fs.rmSync (layout.work, { recursive: true, force: true });
process.exit (h.summary ());
