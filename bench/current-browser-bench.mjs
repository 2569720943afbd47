// isLoggedIn from a page in headless Chromium through the extension, the native messaging host and the
// reference runtime, beside the same extension's round trip to a trivial echo host (bench/echo-host.mjs,
// registered under the host's name in a profile of its own), measured in one run; the result is the ratio.
//   node bench/current-browser-bench.mjs --bin build/native/bin [--rounds N]
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as h from "../tests/current-browser/harness.mjs";

const options = h.parseOptions (process.argv.slice (2));
const rounds = options.rest.includes ("--rounds") ? Number (options.rest[options.rest.indexOf ("--rounds") + 1]) : 1000;
const echoHost = path.join (path.dirname (fileURLToPath (import.meta.url)), "echo-host.mjs");

async function measure (label, useEcho) {
    const layout = await h.layOut ({ ...options, work: "" }, "bench-" + label);
    if (useEcho) {
        // The same wrapper, with the trivial host in the place of the real one.
        const wrapper = path.join (layout.work, "host-wrapper.sh");
        fs.writeFileSync (wrapper, `#!/bin/sh\nexec "${process.execPath}" "${echoHost}" "$@" 2>>"${layout.stderrFile}"\n`, { mode: 0o755 });
    }
    const runtime = useEcho ? null : await h.startRuntime (layout);
    const { server, port } = await h.startServer ();
    const context = await h.launchBrowser (layout);
    try {
        const page = await context.newPage ();
        await page.goto ("http://www.halcyra.com:" + port + "/pages/tab.html");
        return await page.evaluate (async (count) => {
            window.t.create ();
            if (!(await window.t.ready ()))
                return { error: "not ready" };
            for (let i = 0; i < 50; ++i)
                await window.t.plugin.isLoggedIn ();
            const times = [];
            for (let i = 0; i < count; ++i) {
                const start = performance.now ();
                await window.t.plugin.isLoggedIn ();
                times.push (performance.now () - start);
            }
            times.sort ((a, b) => a - b);
            const at = (q) => times[Math.min (times.length - 1, Math.floor (q * times.length))];
            return { median: at (0.5), p90: at (0.9), p99: at (0.99) };
        }, rounds);
    } finally {
        await context.close ();
        server.close ();
        if (runtime)
            await runtime.stop ();
        fs.rmSync (layout.work, { recursive: true, force: true });
    }
}

const echo = await measure ("echo", true);
const real = await measure ("host", false);
if (echo.error || real.error) {
    console.log ("benchmark FAILED: " + JSON.stringify ({ echo, real }));
    process.exit (1);
}
const ms = (v) => v.toFixed (3) + " ms";
console.log ("rounds: " + rounds + " sequential calls each, after 50 to warm up");
console.log ("extension echo round trip (trivial host):  median " + ms (echo.median) + ", p90 " + ms (echo.p90) + ", p99 " + ms (echo.p99));
console.log ("isLoggedIn via extension, host, runtime:   median " + ms (real.median) + ", p90 " + ms (real.p90) + ", p99 " + ms (real.p99));
console.log ("ratio (median): " + (real.median / echo.median).toFixed (2) + "x   (p90: " + (real.p90 / echo.p90).toFixed (2) + "x; goal: at most 1.5x)");
