// Runs in the page's own world of each whitelisted frame, before the page's scripts: defines
// HalcyraVideoCalling.create ({ L: token }), which gives a plug-in object with the methods and callbacks
// of the plug-in's script object. Methods that return a value return a Promise of it; the others return
// undefined at once. Calls travel through the relay and the extension to the native host.
"use strict";

(() => {
    if (window.HalcyraVideoCalling)
        return;

    const pageChannel = "halcyra-video-calling/page";
    const extensionChannel = "halcyra-video-calling/extension";
    const origin = window.location.origin;
    const postMessage = window.postMessage.bind (window);

    // The host answers every call; one that never comes (a host that hangs) is given up after this.
    const callTimeoutMs = 30000;

    const startMethods = ["setup", "log", "heartBeat", "shutdownRuntime", "stopRuntime"];
    const valueMethods = new Set (["setup", "heartBeat", "startCall", "awaitCall", "isLoggedIn", "isInCall",
                                   "isRingingIn", "isRingingOut", "getVersion", "getNodeInfo"]);

    let nextLocal = 1;
    const plugins = new Map ();

    class HalcyraVideoCallingError extends Error {
        constructor (code, message) {
            super (code + ": " + message);
            this.name = "HalcyraVideoCallingError";
            this.code = code;
        }
    }

    function send (message) {
        postMessage (Object.assign ({ channel: pageChannel }, message), origin);
    }

    function report (error) {
        if (typeof window.reportError === "function")
            window.reportError (error);
        else
            console.error (error);
    }

    class PluginState {
        constructor (token) {
            this.token = token;
            this.local = 0;
            this.nextCall = 1;
            this.pending = new Map ();
            this.objects = new Map ();
            this.numbers = new Map ();
            this.nextObject = 1;
            this.callbacks = null;
            this.released = false;
            this.api = {};
            for (const name of startMethods)
                this.publish (name);
        }

        publish (name) {
            if (Object.prototype.hasOwnProperty.call (this.api, name))
                return;
            const state = this;
            Object.defineProperty (this.api, name, {
                value: function () { return state.invoke (name, Array.prototype.slice.call (arguments)); },
                enumerable: true, configurable: true, writable: false
            });
        }

        showMethods (names) {
            for (const name of Object.keys (this.api))
                if (!names.includes (name))
                    delete this.api[name];
            for (const name of names)
                this.publish (name);
        }

        ensureInstance () {
            if (this.local !== 0)
                return;
            this.local = nextLocal++;
            plugins.set (this.local, this);
            send ({ op: "create", local: this.local, L: this.token });
        }

        /** A page object (a callback object, a login function) travels as its number. */
        toWire (value) {
            if (typeof value === "function" || (value !== null && typeof value === "object")) {
                let number = this.numbers.get (value);
                if (number === undefined) {
                    number = this.nextObject++;
                    this.numbers.set (value, number);
                    this.objects.set (number, value);
                }
                return { object: number };
            }
            if (value === undefined || value === null)
                return null;
            if (typeof value === "number")
                return Number.isFinite (value) ? value : String (value);
            if (typeof value === "string" || typeof value === "boolean")
                return value;
            return String (value);
        }

        fromWire (value) {
            if (value !== null && typeof value === "object" && Number.isInteger (value.object))
                return this.objects.get (value.object);
            return value;
        }

        invoke (method, args) {
            if (this.released)
                throw new HalcyraVideoCallingError ("RELEASED", "this plug-in object was released");
            this.ensureInstance ();
            const call = this.nextCall++;
            if (method === "setup" && args.length >= 2)
                this.callbacks = args[1];
            send ({ op: "call", local: this.local, call: call, method: method,
                    args: args.map ((value) => this.toWire (value)) });
            if (!valueMethods.has (method)) {
                this.pending.set (call, { method: method });
                return undefined;
            }
            return new Promise ((resolve, reject) => {
                const timer = setTimeout (() => {
                    this.pending.delete (call);
                    reject (new HalcyraVideoCallingError ("CALL_TIMED_OUT", "no answer to plugin." + method));
                }, callTimeoutMs);
                this.pending.set (call, { method: method, resolve: resolve, reject: reject, timer: timer });
            });
        }

        callPage (name, args) {
            const callbacks = this.callbacks;
            if (callbacks && typeof callbacks[name] === "function") {
                try {
                    callbacks[name].apply (callbacks, args);
                } catch (e) {
                    report (e);
                }
            }
        }

        settle (call, settle) {
            const waiting = this.pending.get (call);
            if (!waiting)
                return false;
            this.pending.delete (call);
            if (!waiting.resolve)
                return false;
            clearTimeout (waiting.timer);
            settle (waiting);
            return true;
        }

        onResult (message) {
            if (Array.isArray (message.methods))
                this.showMethods (message.methods);
            this.settle (message.call, (waiting) => waiting.resolve (message.value));
        }

        onError (message) {
            const error = new HalcyraVideoCallingError (String (message.code), String (message.message));
            // A waiting Promise gets it; the answer of a method without a value, or a message of the host's
            // own, goes to the page's onError.
            if (message.call === undefined || !this.settle (message.call, (waiting) => waiting.reject (error)))
                this.callPage ("onError", [String (message.code), String (message.message)]);
        }

        onEvent (message) {
            const target = this.objects.get (message.target);
            const args = Array.isArray (message.args) ? message.args.map ((value) => this.fromWire (value)) : [];
            try {
                if (typeof target === "function" && message.method === "call")
                    target.apply (target, args);
                else if (target && typeof target[message.method] === "function")
                    target[message.method].apply (target, args);
            } catch (e) {
                report (e);
            }
        }

        /** The host has gone: what waits is told, and the next call starts over with a new host. */
        onDisconnected () {
            plugins.delete (this.local);
            this.local = 0;
            const error = new HalcyraVideoCallingError ("PLUGIN_DISCONNECTED", "Plugin disconnected");
            for (const waiting of this.pending.values ()) {
                if (waiting.resolve) {
                    clearTimeout (waiting.timer);
                    waiting.reject (error);
                }
            }
            this.pending.clear ();
            this.showMethods (startMethods);
            this.callPage ("onError", ["PLUGIN_DISCONNECTED", "Plugin disconnected"]);
        }

        release () {
            if (this.released)
                return;
            this.released = true;
            if (this.local !== 0) {
                send ({ op: "destroy", local: this.local });
                plugins.delete (this.local);
            }
            for (const waiting of this.pending.values ())
                if (waiting.resolve) {
                    clearTimeout (waiting.timer);
                    waiting.reject (new HalcyraVideoCallingError ("RELEASED", "this plug-in object was released"));
                }
            this.pending.clear ();
            this.objects.clear ();
            this.numbers.clear ();
            this.callbacks = null;
        }
    }

    const states = new WeakMap ();

    window.addEventListener ("message", (event) => {
        const data = event.data;
        if (event.source !== window || event.origin !== origin || !data || typeof data !== "object" ||
            data.channel !== extensionChannel)
            return;
        if (data.op === "disconnected-all") {
            for (const state of Array.from (plugins.values ()))
                state.onDisconnected ();
            return;
        }
        const state = plugins.get (data.local);
        if (!state)
            return;
        switch (data.op) {
            case "result": state.onResult (data); break;
            case "error": state.onError (data); break;
            case "event": state.onEvent (data); break;
            case "disconnected": state.onDisconnected (); break;
            default: break;
        }
    });

    const api = {
        /** A new plug-in object, as an embed element with the parameter L (optional) would give. */
        create (parameters) {
            const token = parameters && parameters.L !== undefined && parameters.L !== null ? String (parameters.L) : "";
            const state = new PluginState (token);
            states.set (state.api, state);
            state.ensureInstance ();
            return state.api;
        },
        /** Releases a plug-in object, as removing its element from the page would. */
        release (plugin) {
            const state = states.get (plugin);
            if (state)
                state.release ();
        },
        Error: HalcyraVideoCallingError
    };

    Object.defineProperty (window, "HalcyraVideoCalling", {
        value: Object.freeze (api), enumerable: false, configurable: false, writable: false
    });
}) ();
