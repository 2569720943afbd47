// Pages that must get nothing that acts on the runtime: sites off the whitelist, a look-alike host name,
// a hostile frame inside a whitelisted page; and the address the host judges is the frame's own.
//   node security.mjs --bin build/native/bin
import fs from "node:fs";
import * as h from "./harness.mjs";

const options = h.parseOptions (process.argv.slice (2));
const layout = await h.layOut (options, "security");
const runtime = await h.startRuntime (layout);
const { server, port } = await h.startServer ();
const context = await h.launchBrowser (layout);
const base = (name) => "http://" + name + ":" + port;

try {
    // Off the list: no API, no host.
    for (const name of ["evil.example", "halcyra.com.evil.example"]) {
        const page = await context.newPage ();
        await page.goto (base (name) + "/pages/tab.html");
        const api = await page.evaluate (() => typeof window.HalcyraVideoCalling);
        h.check (api === "undefined", "a page of " + name + " has no HalcyraVideoCalling", api);
        await page.close ();
    }
    h.check (h.hostProcesses (layout).length === 0, "no host was started for pages off the list");

    // A host the extension's patterns take but the whitelist does not ("*.halcyra.com" is not halcyra.com).
    {
        const page = await context.newPage ();
        await page.goto (base ("halcyra.com") + "/pages/tab.html");
        const result = await page.evaluate (async () => {
            window.t.create ();
            window.t.plugin.shutdownRuntime (true);
            window.t.plugin.stopRuntime ("a", "b");
            const ready = await window.t.ready (3);
            await new Promise ((resolve) => setTimeout (resolve, 300));
            return { ready: ready, errors: window.t.events.filter ((e) => e.name === "onError").map ((e) => e.args[0]) };
        });
        h.check (result.ready === false, "setup on halcyra.com stays false");
        h.check (result.errors.filter ((c) => c === "NOT_ALLOWED").length === 2,
                 "shutdownRuntime and stopRuntime on halcyra.com are refused with NOT_ALLOWED", JSON.stringify (result));
        await page.close ();
    }

    // A whitelisted page with a hostile frame of another site.
    {
        const page = await context.newPage ();
        await page.goto (base ("www.halcyra.com") + "/pages/framing-page.html");
        const values = await page.evaluate (async () => {
            window.t.create ();
            const got = [];
            got.push (await window.t.plugin.heartBeat ());
            if (!(await window.t.ready ()))
                return { error: "not ready" };
            return { got: got };
        });
        h.check (!values.error, "the whitelisted page gets ready", JSON.stringify (values));
        await page.evaluate ((src) => {
            const frame = document.createElement ("iframe");
            frame.src = src;
            document.body.appendChild (frame);
        }, base ("evil.example") + "/pages/hostile-frame.html");
        const hostile = await h.waitFor (() => page.evaluate (() => window.hostile), "the hostile frame's report");
        h.check (hostile.api === "undefined" && hostile.sent > 0, "the hostile frame has no API and sent " + hostile.sent +
                 " forged messages", JSON.stringify (hostile));
        const after = await page.evaluate (async () => {
            const values = [];
            for (let i = 0; i < 5; ++i)
                values.push (await window.t.plugin.heartBeat ());
            values.push (await window.t.plugin.isLoggedIn ());
            return { values: values, forged: window.t.events.filter ((e) => e.args.includes ("FORGED")).length };
        });
        h.check (!after.values.includes ("FORGED") && after.forged === 0,
                 "no forged answer or event reached the page's API", JSON.stringify (after));
        await new Promise ((resolve) => setTimeout (resolve, 500));
        // A runtime that was shut down answers no control command either.
        const received = (await runtime.control ("received").catch ((e) => ["ForceQuitServer? " + e.message]))
                             .filter ((l) => l !== "end");
        h.check (!received.some ((l) => l.includes ("ForceQuitServer") || l.includes ("Cancel")),
                 "the runtime received no ForceQuitServer and no Cancel", received.join ("\n"));
        const state = await runtime.control ("state").catch ((e) => [e.message]);
        h.check (state.length > 0 && state[0].startsWith ("ok"), "the runtime still runs", state.join (" "));
        await page.close ();
    }

    // A whitelisted frame inside a page off the list: judged by its own address, which is what the runtime hears.
    {
        await runtime.control ("clear");
        const page = await context.newPage ();
        await page.goto (base ("evil.example") + "/pages/outer-evil.html");
        const frame = await h.waitFor (() => page.frames ().find ((f) => f.url ().includes ("www.halcyra.com") &&
                                                                       f.url ().includes ("tab.html")), "the inner frame");
        await h.waitFor (() => frame.evaluate (() => typeof window.t !== "undefined"), "the inner frame's script");
        const ready = await frame.evaluate (async () => window.t.create () && (await window.t.ready ()));
        h.check (ready === true, "a whitelisted frame in a page off the list gets ready");
        // setup() answers once the request is on its way; the runtime may not have read it yet.
        const setups = await h.waitFor (async () => {
            const lines = (await runtime.control ("received")).filter ((l) => l.includes ("Setup"));
            return lines.length > 0 ? lines : null;
        }, "the runtime's Setup").catch (() => []);
        const expected = base ("www.halcyra.com") + "/pages/tab.html";
        h.check (setups.length > 0 && setups.every ((l) => l.includes (expected) && !l.includes ("evil.example")),
                 "the runtime's Setup carries the frame's own address " + expected, setups.join ("\n"));
        await page.close ();
    }
} finally {
    await context.close ();
    server.close ();
    await runtime.stop ();
}
h.checkHostLog (layout);
if (!options.keep && !options.work)
    fs.rmSync (layout.work, { recursive: true, force: true });
process.exit (h.summary ());
