// The extension's background: holds the one port to the native messaging host and routes between it and
// the pages' relays. The address the host's whitelist judges is the one the browser reports for the frame
// whose relay connected (port.sender.url); nothing a page sends can change it.
"use strict";

const hostName = "com.halcyra.videocalling";
const relayPortName = "halcyra-video-calling";

// What the browser accepts from an extension for its host is far larger; the host reads no more than this.
const maximumMessageBytes = 1048576;

let nativePort = null;
let nextFrame = 1;

// frame number -> { port, url, instances: Map (local number -> instance id) }
const frames = new Map();
// instance id -> { frame, local }
const instances = new Map();

function toFrame (frame, message) {
    try {
        frame.port.postMessage (message);
    } catch (e) {
        // The frame has gone; its disconnect handler cleans up.
    }
}

function connectHost () {
    nativePort = chrome.runtime.connectNative (hostName);
    nativePort.onMessage.addListener (fromHost);
    nativePort.onDisconnect.addListener (() => {
        const reason = (chrome.runtime.lastError && chrome.runtime.lastError.message) || "the host has exited";
        nativePort = null;
        for (const frame of frames.values ()) {
            for (const local of frame.instances.keys ())
                toFrame (frame, { op: "disconnected", local: local, message: reason });
            frame.instances.clear ();
        }
        instances.clear ();
    });
}

function toHost (message) {
    if (nativePort === null)
        connectHost ();
    nativePort.postMessage (message);
}

function fromHost (message) {
    if (!message || typeof message !== "object")
        return;
    const target = instances.get (message.instance);
    if (!target) {
        if (message.type === "error")
            console.warn ("Halcyra Video Calling host: " + message.code + ": " + message.message);
        return;
    }
    const frame = frames.get (target.frame);
    if (message.type === "destroyed") {
        // Also for a frame that has gone: its instances were released when it went.
        instances.delete (message.instance);
        if (frame && frame.instances.get (target.local) === message.instance)
            frame.instances.delete (target.local);
    }
    if (!frame)
        return;
    const forward = { op: message.type, local: target.local };
    for (const key of ["call", "value", "methods", "code", "message", "target", "method", "args"])
        if (Object.prototype.hasOwnProperty.call (message, key))
            forward[key] = message[key];
    toFrame (frame, forward);
}

function isSmallCount (value) {
    return Number.isInteger (value) && value >= 0 && value <= 2147483647;
}

function fromFrame (frameNumber, frame, message) {
    if (!message || typeof message !== "object" || !isSmallCount (message.local))
        return;
    const local = message.local;

    if (message.op === "create") {
        if (frame.instances.has (local))
            return;
        const id = "f" + frameNumber + "-" + local;
        frame.instances.set (local, id);
        instances.set (id, { frame: frameNumber, local: local });
        const parameters = typeof message.L === "string" && message.L !== "" ? { L: message.L } : {};
        toHost ({ type: "create", instance: id, page: frame.url, userAgent: navigator.userAgent,
                  parameters: parameters });
        return;
    }

    const id = frame.instances.get (local);

    if (message.op === "call") {
        if (!isSmallCount (message.call))
            return;
        if (id === undefined) {
            toFrame (frame, { op: "error", local: local, call: message.call, code: "UNKNOWN_INSTANCE",
                              message: "the plug-in object was released" });
            return;
        }
        const call = { type: "call", instance: id, call: message.call, method: String (message.method),
                       args: Array.isArray (message.args) ? message.args : [] };
        const size = new TextEncoder ().encode (JSON.stringify (call)).length;
        if (size > maximumMessageBytes) {
            toFrame (frame, { op: "error", local: local, call: message.call, code: "MESSAGE_TOO_LARGE",
                              message: "the call of plugin." + call.method + " (" + size +
                                       " bytes) is larger than the host accepts (" + maximumMessageBytes +
                                       " bytes)" });
            return;
        }
        toHost (call);
        return;
    }

    if (message.op === "destroy" && id !== undefined) {
        frame.instances.delete (local);
        if (nativePort !== null)
            toHost ({ type: "destroy", instance: id });
        else
            instances.delete (id);
    }
}

chrome.runtime.onConnect.addListener ((port) => {
    const sender = port.sender;
    if (port.name !== relayPortName || !sender || sender.id !== chrome.runtime.id || typeof sender.url !== "string") {
        port.disconnect ();
        return;
    }
    const frameNumber = nextFrame++;
    const frame = { port: port, url: sender.url, instances: new Map () };
    frames.set (frameNumber, frame);
    port.onMessage.addListener ((message) => fromFrame (frameNumber, frame, message));
    port.onDisconnect.addListener (() => {
        // The page went (closed, reloaded, navigated): its instances are released as its destroy would.
        frames.delete (frameNumber);
        for (const id of frame.instances.values ()) {
            if (nativePort !== null)
                toHost ({ type: "destroy", instance: id });
            else
                instances.delete (id);
        }
        frame.instances.clear ();
    });
});
