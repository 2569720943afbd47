// What every current-browser test and `scripts/run.sh --current` share: an install layout with the native
// messaging host and the reference runtime beside it, the host registered in a fresh Chromium profile, a
// small HTTP server for the pages, and Debian's Chromium in headless mode with the unpacked extension,
// driven by playwright-core.
import { chromium } from "playwright-core";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const sourceDir = path.resolve (path.dirname (fileURLToPath (import.meta.url)), "../..");
export const extensionDir = path.join (sourceDir, "extension");
export const hostName = "com.halcyra.videocalling";
export const chromiumPath = process.env.HY_CHROMIUM || "/usr/lib/chromium/chromium";

/** The extension's id, from the public key in its manifest (the browsers' own derivation). */
export async function extensionId () {
    const manifest = JSON.parse (fs.readFileSync (path.join (extensionDir, "manifest.json"), "utf8"));
    const { createHash } = await import ("node:crypto");
    const digest = createHash ("sha256").update (Buffer.from (manifest.key, "base64")).digest ("hex").slice (0, 32);
    return Array.from (digest, (c) => String.fromCharCode (97 + parseInt (c, 16))).join ("");
}

/** Command-line options: --bin DIR (the build's bin/), --variant native|windows, --work DIR, --keep. */
export function parseOptions (argv) {
    const options = { bin: "", variant: "native", work: "", keep: false, rest: [] };
    for (let i = 0; i < argv.length; ++i) {
        const a = argv[i];
        if (a === "--bin") options.bin = argv[++i];
        else if (a === "--variant") options.variant = argv[++i];
        else if (a === "--work") options.work = argv[++i];
        else if (a === "--keep") options.keep = true;
        else options.rest.push (a);
    }
    if (!options.bin)
        throw new Error ("--bin DIR (the build's bin folder) is required");
    return options;
}

/** A program's file name in the variant's build. */
export function programFile (options, nativeName, windowsName) {
    return path.join (options.bin, options.variant === "windows" ? windowsName : nativeName);
}

/**
 * The install layout: <work>/install/Plugin/{host, runtime}, <work>/install/Common; the host's wrapper
 * script (its standard error to host-stderr.log, its process ids to host-pids), and a Chromium profile
 * whose NativeMessagingHosts folder registers it for the extension.
 */
export async function layOut (options, label) {
    const work = options.work || fs.mkdtempSync (path.join (os.tmpdir (), "halcyra-current-" + label + "-"));
    const install = path.join (work, "install");
    const plugin = path.join (install, "Plugin");
    fs.rmSync (install, { recursive: true, force: true });
    fs.mkdirSync (plugin, { recursive: true });
    fs.mkdirSync (path.join (install, "Common"), { recursive: true });

    const windows = options.variant === "windows";
    const host = programFile (options, "halcyra-bridge", "HalcyraVideoCallingBridge.exe");
    const runtime = programFile (options, "HalcyraVideoCalling", "HalcyraVideoCalling.exe");
    // On Windows the COM proxy stands beside them, as installed: the plug-in checks that all three are of one version.
    const files = windows ? [host, runtime, path.join (options.bin, "HalcyraVideoCallingProxy.exe")] : [host, runtime];
    for (const file of files)
        fs.copyFileSync (file, path.join (plugin, path.basename (file)));
    fs.chmodSync (path.join (plugin, path.basename (host)), 0o755);
    fs.chmodSync (path.join (plugin, path.basename (runtime)), 0o755);

    const stderrFile = path.join (work, "host-stderr.log");
    const pidFile = path.join (work, "host-pids");
    fs.writeFileSync (stderrFile, "");
    fs.writeFileSync (pidFile, "");
    const hostPath = path.join (plugin, path.basename (host));
    const wineInstance = "current-browser-" + label;
    const wrapper = path.join (work, "host-wrapper.sh");
    const run = windows
        // Under Wine: a Wine instance of its own; its helpers' standard error goes to the file, not the
        // browser's, so closing the browser never waits for them.
        ? `cd "${plugin}"\nexport HY_WINE_INSTANCE="${wineInstance}"\nexec bash "${path.join (sourceDir, "scripts/wine-run.sh")}" "${hostPath}" "$@" 2>>"${stderrFile}"`
        : `exec "${hostPath}" "$@" 2>>"${stderrFile}"`;
    fs.writeFileSync (wrapper, `#!/bin/sh\necho $$ >>"${pidFile}"\n${run}\n`, { mode: 0o755 });

    if (windows)
        prepareWine (wineInstance);

    const profile = path.join (work, "profile");
    fs.rmSync (profile, { recursive: true, force: true });
    fs.mkdirSync (path.join (profile, "NativeMessagingHosts"), { recursive: true });
    const id = await extensionId ();
    fs.writeFileSync (path.join (profile, "NativeMessagingHosts", hostName + ".json"), JSON.stringify ({
        name: hostName,
        description: "Halcyra Video Calling",
        path: wrapper,
        type: "stdio",
        allowed_origins: ["chrome-extension://" + id + "/"]
    }, null, 4));

    return { work, install, plugin, profile, stderrFile, pidFile, hostPath, extensionId: id,
             runtimePath: path.join (plugin, path.basename (runtime)), windows };
}

/** Serves examples/ at /examples/ and this folder's pages/ at /pages/; every host name maps here. */
export async function startServer () {
    const roots = { "/examples/": path.join (sourceDir, "examples"),
                    "/pages/": path.join (sourceDir, "tests/current-browser/pages") };
    const server = http.createServer ((request, response) => {
        const url = new URL (request.url, "http://localhost");
        for (const [prefix, root] of Object.entries (roots)) {
            if (!url.pathname.startsWith (prefix))
                continue;
            const file = path.join (root, path.normalize (url.pathname.slice (prefix.length)));
            if (file.startsWith (root) && fs.existsSync (file) && fs.statSync (file).isFile ()) {
                response.writeHead (200, { "Content-Type": file.endsWith (".html") ? "text/html; charset=utf-8"
                                                                                     : "text/javascript" });
                response.end (fs.readFileSync (file));
                return;
            }
        }
        response.writeHead (404);
        response.end ("not found");
    });
    await new Promise ((resolve) => server.listen (0, "127.0.0.1", resolve));
    return { server, port: server.address ().port };
}

export const hostNames = ["www.halcyra.com", "second.halcyra.com", "halcyra.com", "evil.example", "halcyra.com.evil.example"];

/** Chromium with the extension, in the layout's profile; resolves once the extension's worker runs. */
export async function launchBrowser (layout) {
    const rules = hostNames.map ((name) => "MAP " + name + " 127.0.0.1").join (", ");
    const context = await chromium.launchPersistentContext (layout.profile, {
        executablePath: chromiumPath,
        headless: true,
        args: ["--headless=new", "--load-extension=" + extensionDir, "--disable-extensions-except=" + extensionDir,
               "--host-resolver-rules=" + rules, "--no-first-run", "--disable-gpu"],
        ignoreDefaultArgs: ["--disable-extensions"]
    });
    const deadline = Date.now () + 15000;
    while (!context.serviceWorkers ().some ((w) => w.url ().includes (layout.extensionId))) {
        if (Date.now () > deadline)
            throw new Error ("the extension's service worker did not start (is the extension id " +
                             layout.extensionId + "?)");
        await context.waitForEvent ("serviceworker", { timeout: 1000 }).catch (() => {});
    }
    return context;
}

/** The host processes the wrapper started, in order. */
export function hostProcesses (layout) {
    return fs.readFileSync (layout.pidFile, "utf8").split ("\n").filter (Boolean).map (Number);
}

export function isRunning (pid) {
    try {
        process.kill (pid, 0);
        return true;
    } catch (e) {
        return false;
    }
}

/**
 * Makes a Wine instance (scripts/wine-run.sh) ready before a test's clock starts: the first use of Wine
 * makes its prefix, and each instance copies it, one after another while many tests start at once.
 */
export function prepareWine (instance) {
    const result = spawnSync ("bash", [path.join (sourceDir, "scripts/wine-run.sh"), "--prepare"],
                              { env: { ...process.env, HY_WINE_INSTANCE: instance }, stdio: ["ignore", "inherit", "inherit"] });
    if (result.status !== 0)
        throw new Error ("could not prepare the Wine instance " + instance + ": " + (result.error || "exit " + result.status));
}

export async function waitFor (condition, what, timeoutMs = 10000) {
    const deadline = Date.now () + timeoutMs;
    for (;;) {
        const value = await condition ();
        if (value)
            return value;
        if (Date.now () > deadline)
            throw new Error ("timed out waiting for " + what);
        await new Promise ((resolve) => setTimeout (resolve, 50));
    }
}

// Runtimes a test started, ended when the test's process ends however it ends.
const runtimes = new Set ();
process.on ("exit", () => {
    for (const child of runtimes)
        if (child.exitCode === null && child.signalCode === null)
            child.kill ("SIGKILL");
});

/**
 * The reference runtime started by the test in the layout's plug-in folder (so that the host finds it
 * through ../Common/port), with its control port.
 */
export async function startRuntime (layout, extraArguments = []) {
    const infoFile = path.join (layout.work, "runtime-info");
    fs.rmSync (infoFile, { force: true });
    const command = layout.windows ? "bash" : layout.runtimePath;
    const args = ["--publish", "port-file", "--control-port", "0", "--info-file", infoFile, ...extraArguments];
    const child = spawn (command, layout.windows ? [path.join (sourceDir, "scripts/wine-run.sh"), layout.runtimePath, ...args]
                                                 : args,
                         { cwd: layout.plugin, stdio: ["ignore", "ignore", "pipe"] });
    runtimes.add (child);
    let stderr = "";
    child.stderr.on ("data", (d) => { stderr += d; });
    const info = await waitFor (() => fs.existsSync (infoFile) && fs.readFileSync (infoFile, "utf8").includes ("control:")
                                          && fs.readFileSync (infoFile, "utf8"), "the runtime's info file");
    const controlPort = Number (/control:(\d+)/.exec (info)[1]);
    const exited = new Promise ((resolve) => child.on ("exit", resolve));
    // Asks it to quit, and ends it if it does not within 5 s (a test that failed half-way leaves nothing).
    const stop = async () => {
        await control (controlPort, "quit").catch (() => {});
        const gone = await Promise.race ([exited.then (() => true), new Promise ((r) => setTimeout (() => r (false), 5000))]);
        if (!gone)
            child.kill ("SIGKILL");
    };
    return { child, controlPort, stop, stderr: () => stderr, control: (command) => control (controlPort, command) };
}

/** One control command; resolves with the answer's lines. */
export function control (port, command) {
    return new Promise ((resolve, reject) => {
        const socket = net.connect (port, "127.0.0.1");
        let text = "";
        socket.on ("connect", () => socket.write (command + "\n"));
        socket.on ("data", (d) => {
            text += d;
            const lines = text.split ("\n");
            if (command === "received" ? lines.includes ("end") : lines.length > 1) {
                socket.end ();
                resolve (lines.filter (Boolean));
            }
        });
        socket.on ("error", reject);
        socket.on ("close", () => resolve (text.split ("\n").filter (Boolean)));
    });
}

/** Records a page's console lines; resolves `finished` when the page closes itself. */
export function watchPage (page, label, transcript) {
    const lines = [];
    page.on ("console", (message) => {
        // The browser's own lines (the missing favicon) are not the page's.
        if (message.text ().startsWith ("Failed to load resource"))
            return;
        lines.push (message.text ());
        if (transcript)
            transcript (label + ": " + message.text ());
    });
    page.on ("pageerror", (error) => {
        lines.push ("page error: " + error.message);
        if (transcript)
            transcript (label + ": page error: " + error.message);
    });
    return lines;
}

/** The host's standard error holds no sanitizer report (the sanitizer builds' hosts write theirs there). */
export function checkHostLog (layout) {
    const text = fs.readFileSync (layout.stderrFile, "utf8");
    const reports = text.split ("\n").filter ((l) => /Sanitizer|runtime error:|ThreadSanitizer|LeakSanitizer/.test (l));
    check (reports.length === 0, "the host's standard error holds no sanitizer report", reports.slice (0, 20).join ("\n"));
}

let failures = 0;
let passes = 0;

/** One named check of a scenario: prints ok/FAILED, counts. */
export function check (condition, what, detail) {
    if (condition) {
        ++passes;
        console.log ("ok: " + what);
    } else {
        ++failures;
        console.log ("FAILED: " + what + (detail ? "\n    " + String (detail).split ("\n").join ("\n    ") : ""));
    }
}

export function summary () {
    console.log (passes + " passed, " + failures + " failed");
    return failures === 0 ? 0 : 1;
}
