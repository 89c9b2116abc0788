// The page half of the script bridge. Evaluated at document start in the main
// frame, before any page script; evaluates to a function that the web process
// extension calls with the native `send(text, onReply)`. It returns the
// receiver for messages sent to page callbacks (channels).
//
// Everything it relies on is captured here, before page script can replace
// it, and the invoke key never leaves this closure: it is only ever
// concatenated into the message text, never handed to a function or property
// that page script could have patched.
(function (send) {
  'use strict';
  const KEY = '@INVOKE_KEY@';

  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const PromiseCtor = Promise;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const create = Object.create;
  const keys = Object.keys;
  const isArray = Array.isArray;
  const getRandomValues = crypto.getRandomValues.bind(crypto);
  const Uint32ArrayCtor = Uint32Array;
  const warn = console.warn.bind(console);
  const StringCtor = String;

  const callbacks = create(null);

  function randomId() {
    const buf = new Uint32ArrayCtor(1);
    for (;;) {
      getRandomValues(buf);
      const id = buf[0];
      if (id !== 0 && callbacks[id] === undefined) return id;
    }
  }

  // Registers `fn` under a fresh id; a one-shot callback removes itself.
  function transformCallback(fn, once) {
    const id = randomId();
    callbacks[id] = function (value) {
      if (once) delete callbacks[id];
      if (typeof fn === 'function') fn(value);
    };
    return id;
  }

  // Top-level function members become callback ids (channels).
  function encodeArgs(args) {
    if (args === undefined || args === null) return '{}';
    if (typeof args !== 'object' || isArray(args)) return stringify(args);
    let hasFunction = false;
    const names = keys(args);
    for (let i = 0; i < names.length; i++) {
      if (typeof args[names[i]] === 'function') hasFunction = true;
    }
    if (!hasFunction) return stringify(args);
    const copy = create(null);
    for (let i = 0; i < names.length; i++) {
      const v = args[names[i]];
      copy[names[i]] = typeof v === 'function' ? transformCallback(v, false) : v;
    }
    return stringify(copy);
  }

  function invoke(cmd, args) {
    return new PromiseCtor(function (resolve, reject) {
      const callback = transformCallback(function (v) {
        delete callbacks[error];
        resolve(v);
      }, true);
      const error = transformCallback(function (e) {
        delete callbacks[callback];
        reject(e);
      }, true);
      let body;
      try {
        body = encodeArgs(args);
      } catch (e) {
        delete callbacks[callback];
        delete callbacks[error];
        reject(e);
        return;
      }
      if (body === undefined) body = 'null';
      const message = '{"cmd":' + stringify(StringCtor(cmd)) + ',"callback":' + callback +
          ',"error":' + error + ',"payload":' + body + ',"__invokeKey":"' + KEY + '"}';
      send(message, function (replyText) {
        let reply;
        try {
          reply = parse(replyText);
        } catch (e) {
          return;
        }
        const id = reply.ok ? callback : error;
        const fn = callbacks[id];
        if (fn === undefined) {
          warn('[desktop] no callback registered for id ' + id + '; the reply was discarded');
          return;
        }
        fn(reply.value);
      });
    });
  }

  const core = freeze(create(Object.prototype, {
    invoke: { value: invoke, enumerable: true },
    transformCallback: { value: transformCallback, enumerable: true },
  }));
  defineProperty(window, '__DESKTOP__', {
    value: freeze(create(Object.prototype, { core: { value: core, enumerable: true } })),
    writable: false,
    configurable: false,
    enumerable: false,
  });

  // Messages from native code to a page callback (channel events).
  return function receive(id, text) {
    const fn = callbacks[id];
    if (fn === undefined) {
      warn('[desktop] no callback registered for id ' + id + '; the message was discarded');
      return;
    }
    let value;
    try {
      value = parse(text);
    } catch (e) {
      return;
    }
    fn(value);
  };
})
