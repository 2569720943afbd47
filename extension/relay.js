// Runs in the extension's own world of each whitelisted frame: carries messages between the page's
// HalcyraVideoCalling object (page-api.js, in the page's world) and the extension's background. Only
// messages from this very window pass: another frame (a hostile one embedded in the page included) cannot
// send through it.
"use strict";

(() => {
    const pageChannel = "halcyra-video-calling/page";
    const extensionChannel = "halcyra-video-calling/extension";
    const relayPortName = "halcyra-video-calling";
    const origin = window.location.origin;
    let port = null;

    function toPage (message) {
        window.postMessage (Object.assign ({ channel: extensionChannel }, message), origin);
    }

    function connect () {
        port = chrome.runtime.connect ({ name: relayPortName });
        port.onMessage.addListener ((message) => {
            if (message && typeof message === "object")
                toPage (message);
        });
        port.onDisconnect.addListener (() => {
            // The extension was reloaded or its background went: every instance of this frame has gone.
            port = null;
            toPage ({ op: "disconnected-all" });
        });
    }

    window.addEventListener ("message", (event) => {
        const data = event.data;
        if (event.source !== window || event.origin !== origin || !data || typeof data !== "object" ||
            data.channel !== pageChannel)
            return;
        if (data.op !== "create" && data.op !== "call" && data.op !== "destroy")
            return;
        const message = { op: data.op, local: data.local };
        if (data.op === "create")
            message.L = typeof data.L === "string" ? data.L : "";
        if (data.op === "call") {
            message.call = data.call;
            message.method = data.method;
            message.args = data.args;
        }
        if (port === null)
            connect ();
        port.postMessage (message);
    });
}) ();
