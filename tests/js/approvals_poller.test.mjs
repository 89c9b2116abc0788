// The approvals poller's logic, run in Node with a scripted fetch, timer and
// bridge: each poll is driven by hand instead of waiting a minute.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const source = readFileSync(new URL('../../src/bridge/scripts/approvals_poller.js', import.meta.url), 'utf8');

function page({ answers, bridge = true, rejectCalls = false }) {
  const calls = [];
  const requests = [];
  const timers = [];
  const timeouts = [];
  const queue = [...answers];
  const window = {};
  if (bridge) {
    window.__DESKTOP__ = {
      core: {
        invoke(cmd, args) {
          calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
          return rejectCalls ? Promise.reject('refused') : Promise.resolve(null);
        },
      },
    };
  }
  const context = {
    window,
    fetch(url, init) {
      requests.push({ url, init });
      const next = queue.shift() ?? { status: 200, body: { documents: [] } };
      if (next.network) return Promise.reject(new TypeError('network'));
      // A server that never answers: only the request's abort signal ends it
      // (or nothing, with ignoreAbort).
      if (next.hang) {
        return new Promise((resolve, reject) => {
          if (!next.ignoreAbort) init.signal.addEventListener('abort', () => reject(new Error('AbortError')));
        });
      }
      return Promise.resolve({
        ok: next.status >= 200 && next.status < 300,
        status: next.status,
        json: async () => (typeof next.body === 'string' ? JSON.parse(next.body) : next.body),
      });
    },
    setInterval(fn, ms) { timers.push({ fn, ms }); return timers.length; },
    setTimeout(fn, ms) { timeouts.push({ fn, ms, cleared: false }); return timeouts.length; },
    clearTimeout(id) { if (timeouts[id - 1]) timeouts[id - 1].cleared = true; },
    AbortController, Set, Array, Promise, JSON, Error,
  };
  context.window = window;
  vm.createContext(context);
  const run = () => vm.runInContext(source, context);
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const tick = async () => { timers[0].fn(); await settle(); await settle(); };
  // Lets every request time limit that is still armed run out.
  const expire = async () => {
    for (const t of timeouts) if (!t.cleared) { t.cleared = true; t.fn(); }
    await settle(); await settle();
  };
  return { run, settle, tick, expire, calls, requests, timers, timeouts, window };
}

const docs = (...items) => ({ status: 200, body: { documents: items } });
const doc = (id, filename = `f${id}.pdf`, orgName = 'Acme') => ({ id, filename, orgName });

test('polls at once, then every 60000 ms, with same-origin credentials', async () => {
  const p = page({ answers: [docs()] });
  p.run();
  await p.settle();
  assert.equal(p.requests.length, 1);
  assert.equal(p.requests[0].url, '/api/orgs/pending-approvals');
  assert.deepEqual(Object.keys(p.requests[0].init).sort(), ['credentials', 'signal']);
  assert.equal(p.requests[0].init.credentials, 'same-origin');
  assert.equal(p.timers.length, 1);
  assert.equal(p.timers[0].ms, 60000);
});

test('documents pending at load are never announced; new ones are, once', async () => {
  const p = page({ answers: [docs(doc(1)), docs(doc(1), doc(2), doc(3), doc(4)), docs(doc(1), doc(2))] });
  p.run();
  await p.settle(); await p.settle();
  assert.equal(p.calls.length, 0);
  await p.tick();
  assert.deepEqual(p.calls, [{ cmd: 'notify_pending_approvals', args: { count: 3, filename: 'f2.pdf', orgName: 'Acme' } }]);
  await p.tick();
  assert.equal(p.calls.length, 1);
});

test('a failed first poll keeps the next success silent', async () => {
  for (const failure of [{ status: 401, body: {} }, { network: true }, { status: 200, body: 'not json' },
                         { status: 200, body: { documents: 'nope' } }, { status: 200, body: null }]) {
    const p = page({ answers: [failure, docs(doc(1)), docs(doc(1), doc(2))] });
    p.run();
    await p.settle(); await p.settle();
    await p.tick();
    assert.equal(p.calls.length, 0, JSON.stringify(failure));
    await p.tick();
    assert.equal(p.calls.length, 1, JSON.stringify(failure));
    assert.equal(p.calls[0].args.count, 1);
  }
});

test('an empty list ends the first poll; a document that leaves and returns is not announced again', async () => {
  const p = page({ answers: [docs(), docs(doc(5)), docs(), docs(doc(5)), docs(doc(5), doc(6))] });
  p.run();
  await p.settle(); await p.settle();
  await p.tick();
  assert.equal(p.calls.length, 1);  // 5 is new after the (empty) first poll
  await p.tick();
  await p.tick();
  assert.equal(p.calls.length, 1);  // 5 came back: not again
  await p.tick();
  assert.deepEqual(p.calls[1].args, { count: 1, filename: 'f6.pdf', orgName: 'Acme' });
});

test('ids compare by value identity; an id-less document is new only once', async () => {
  const noId = { filename: 'x.pdf', orgName: 'Acme' };
  const p = page({ answers: [docs(doc(7)), docs(doc(7), doc('7')), docs(noId), docs(noId, { ...noId })] });
  p.run();
  await p.settle(); await p.settle();
  await p.tick();
  assert.equal(p.calls.length, 1);
  assert.equal(p.calls[0].args.filename, 'f7.pdf');  // the string "7" is not the number 7
  await p.tick();
  assert.equal(p.calls.length, 2);
  await p.tick();
  assert.equal(p.calls.length, 2);
});

test('missing members are left out and a refused call is ignored', async () => {
  const p = page({ answers: [docs(), docs({ id: 1, orgName: 'Acme' }), docs({ id: 1 }, doc(2))], rejectCalls: true });
  p.run();
  await p.settle(); await p.settle();
  await p.tick();
  assert.deepEqual(p.calls[0].args, { count: 1, orgName: 'Acme' });
  await p.tick();
  assert.equal(p.calls.length, 2);
  assert.equal(p.calls[1].args.count, 1);
});

test('a second copy in the same page does nothing; no bridge means no call', async () => {
  const p = page({ answers: [docs(), docs(doc(1))], bridge: false });
  p.run();
  p.run();
  await p.settle(); await p.settle();
  assert.equal(p.timers.length, 1);
  assert.equal(p.requests.length, 1);
  assert.equal(p.window.__orviaPendingApprovalsPoller, true);
  await p.tick();
  assert.equal(p.calls.length, 0);
});

test('a poll the server never answers is abandoned after 30000 ms and counts as failed', async () => {
  for (const hang of [{ hang: true }, { hang: true, ignoreAbort: true }]) {
    const p = page({ answers: [hang, docs(doc(1)), docs(doc(1), doc(2))] });
    p.run();
    await p.settle(); await p.settle();
    const armed = p.timeouts.filter((t) => !t.cleared);
    assert.deepEqual(armed.map((t) => t.ms), [30000], JSON.stringify(hang));
    const signal = p.requests[0].init.signal;
    await p.expire();
    assert.equal(signal.aborted, true);
    // Failed, so the next success only fills the seen set, and the one after announces.
    await p.tick();
    assert.equal(p.calls.length, 0, JSON.stringify(hang));
    await p.tick();
    assert.equal(p.calls.length, 1, JSON.stringify(hang));
    assert.deepEqual(p.calls[0].args, { count: 1, filename: 'f2.pdf', orgName: 'Acme' });
  }
});

test('an answered poll disarms its time limit', async () => {
  const p = page({ answers: [docs(doc(1)), { status: 500, body: {} }] });
  p.run();
  await p.settle(); await p.settle();
  await p.tick();
  assert.equal(p.timeouts.length, 2);
  assert.ok(p.timeouts.every((t) => t.cleared));
  assert.ok(p.requests.every((r) => !r.init.signal.aborted));
});
