// The notification and dialog page scripts, run in Node with a scripted
// bridge: what each replacement sends, what it returns, and the permission
// state it keeps.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const read = (name) => readFileSync(new URL(`../../src/bridge/scripts/${name}`, import.meta.url), 'utf8');
const notificationSource = read('notification.js');
const dialogSource = read('dialog.js');

// A page with a bridge whose answers the test scripts: `answers` maps a
// command string to a function of the arguments returning
// { ok: value } or { err: value }; unknown commands are refused as on the
// workspace.
function page(answers = {}) {
  const calls = [];
  const confirms = [];
  let confirmAnswer = false;
  const window = {
    confirm(text) {
      confirms.push({ text, self: this });
      return confirmAnswer;
    },
  };
  window.__DESKTOP__ = {
    core: {
      invoke(cmd, args) {
        calls.push({ cmd, args });
        const answer = answers[cmd];
        if (!answer) return Promise.reject(`Command ${cmd} not allowed by ACL`);
        const a = answer(args);
        return 'err' in a ? Promise.reject(a.err) : Promise.resolve(a.ok);
      },
    },
  };
  const context = vm.createContext({ window, Promise, Object, Error, Reflect, JSON, TypeError });
  const run = (source) => vm.runInContext(source, context);
  const settle = async () => { for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r)); };
  return {
    window, calls, confirms, run, settle, context,
    setConfirmAnswer(v) { confirmAnswer = v; },
    evaluate: (code) => vm.runInContext(code, context),
  };
}

const granted = {
  'plugin:notification|is_permission_granted': () => ({ ok: true }),
  'plugin:notification|request_permission': () => ({ ok: 'granted' }),
  'plugin:notification|notify': () => ({ ok: null }),
};

// ------------------------------------------------------------ Notification --

test('the initial query sets the permission from the native answer', async () => {
  const rows = [
    { name: 'granted', answer: { ok: true }, expected: 'granted' },
    { name: 'denied', answer: { ok: false }, expected: 'denied' },
    { name: 'unknown', answer: { ok: null }, expected: 'default' },
    { name: 'refused', answer: { err: 'Command plugin:notification|is_permission_granted not allowed by ACL' }, expected: 'default' },
  ];
  for (const row of rows) {
    const p = page({ 'plugin:notification|is_permission_granted': () => row.answer });
    p.run(notificationSource);
    assert.equal(p.window.Notification.permission, 'default', `${row.name}: before the answer`);
    await p.settle();
    assert.equal(p.window.Notification.permission, row.expected, row.name);
    assert.deepEqual(p.calls.map((c) => c.cmd), ['plugin:notification|is_permission_granted'], row.name);
  }
});

test('constructing a notification sets and freezes the caller\'s options and sends them', async () => {
  const p = page(granted);
  p.run(notificationSource);
  const opts = { body: 'World', icon: 'mail' };
  const made = new p.window.Notification('Hello', opts);
  assert.equal(opts.title, 'Hello');
  assert.ok(Object.isFrozen(opts));
  assert.deepEqual(Object.keys(made), []);
  const sent = p.calls.find((c) => c.cmd === 'plugin:notification|notify');
  assert.equal(sent.args.options, opts);
  // Called without new, and without options.
  p.window.Notification('Plain');
  const last = p.calls[p.calls.length - 1];
  assert.equal(last.cmd, 'plugin:notification|notify');
  assert.deepEqual(JSON.parse(JSON.stringify(last.args)), { options: { title: 'Plain' } });
  assert.ok(Object.isFrozen(last.args.options));
  // No title at all: the member is sent as undefined, which JSON leaves out.
  p.window.Notification();
  assert.deepEqual(JSON.parse(JSON.stringify(p.calls[p.calls.length - 1].args)), { options: {} });
});

test('frozen options cannot take the title: the constructor throws and sends nothing', () => {
  const p = page(granted);
  p.run(notificationSource);
  const before = p.calls.length;
  assert.throws(() => new p.window.Notification('x', Object.freeze({})), { name: 'TypeError' });
  assert.equal(p.calls.length, before);
});

test('requestPermission maps the native answer into the permission state', async () => {
  const rows = [
    { answer: 'granted', state: 'granted' },
    { answer: 'denied', state: 'denied' },
    { answer: 'default', state: 'default' },
    { answer: 'prompt', state: 'default' },
    { answer: 'prompt-with-rationale', state: 'default' },
  ];
  for (const row of rows) {
    const p = page({
      'plugin:notification|is_permission_granted': () => ({ ok: true }),
      'plugin:notification|request_permission': () => ({ ok: row.answer }),
    });
    p.run(notificationSource);
    await p.settle();
    assert.equal(p.window.Notification.permission, 'granted');
    assert.equal(await p.window.Notification.requestPermission(), row.answer);
    assert.equal(p.window.Notification.permission, row.state, row.answer);
  }
});

test('a refused requestPermission rejects with the refusal and leaves the state alone', async () => {
  const p = page({});
  p.run(notificationSource);
  await p.settle();
  await assert.rejects(p.window.Notification.requestPermission(), (e) => {
    assert.equal(e, 'Command plugin:notification|request_permission not allowed by ACL');
    return true;
  });
  assert.equal(p.window.Notification.permission, 'default');
});

test('page script cannot assign the permission', async () => {
  const p = page(granted);
  p.run(notificationSource);
  for (const attempt of ['window.Notification.permission = "granted"',
                         '(function () { "use strict"; window.Notification.permission = "denied"; })()']) {
    assert.throws(() => p.evaluate(attempt), (e) => e.message === 'Readonly property');
  }
  assert.equal(p.window.Notification.permission, 'default');
  await p.settle();
  assert.throws(() => { p.window.Notification.permission = 'denied'; }, { message: 'Readonly property' });
  assert.equal(p.window.Notification.permission, 'granted');
  const descriptor = Object.getOwnPropertyDescriptor(p.window.Notification, 'permission');
  assert.equal(descriptor.enumerable, true);
  assert.equal(typeof descriptor.get, 'function');
});

// ------------------------------------------------------------ alert/confirm --

test('alert sends its text with toString and returns at once', () => {
  const rows = [
    { value: 'plain', text: 'plain' },
    { value: 42, text: '42' },
    { value: { toString() { return 'custom'; } }, text: 'custom' },
    { value: [1, 2], text: '1,2' },
  ];
  for (const row of rows) {
    const p = page({ 'plugin:dialog|message': () => ({ ok: 'Ok' }) });
    p.run(dialogSource);
    assert.equal(p.window.alert(row.value), undefined);
    assert.deepEqual(JSON.parse(JSON.stringify(p.calls)), [{ cmd: 'plugin:dialog|message', args: { message: row.text } }]);
  }
});

test('alert without a value, or with null, throws a type error and sends nothing', () => {
  const p = page({});
  p.run(dialogSource);
  assert.throws(() => p.window.alert(), { name: 'TypeError' });
  assert.throws(() => p.window.alert(null), { name: 'TypeError' });
  assert.equal(p.calls.length, 0);
});

test('confirm asks the page\'s own confirm synchronously and returns its answer', () => {
  for (const answer of [true, false]) {
    const p = page({});
    const original = p.window.confirm;
    p.run(dialogSource);
    assert.notEqual(p.window.confirm, original);
    p.setConfirmAnswer(answer);
    const result = p.window.confirm({ toString() { return 'Delete this document?'; } });
    assert.equal(result, answer);
    assert.equal(p.confirms.length, 1);
    assert.equal(p.confirms[0].text, 'Delete this document?');
    assert.equal(p.confirms[0].self, p.window);
    // No command: the question never goes through the bridge.
    assert.equal(p.calls.length, 0);
  }
});

test('confirm without a value throws a type error and asks nothing', () => {
  const p = page({});
  p.run(dialogSource);
  assert.throws(() => p.window.confirm(), { name: 'TypeError' });
  assert.equal(p.confirms.length, 0);
});

test('without a bridge the scripts leave the page alone', () => {
  const p = page({});
  delete p.window.__DESKTOP__;
  const confirm = p.window.confirm;
  p.run(notificationSource);
  p.run(dialogSource);
  assert.equal(p.window.Notification, undefined);
  assert.equal(p.window.alert, undefined);
  assert.equal(p.window.confirm, confirm);
});
