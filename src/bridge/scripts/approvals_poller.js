// Pending-approvals poller: asks the workspace once a minute which documents
// await the user's approval and announces the ones it has not seen before.
// The first successful answer after a page load only fills `seen`.
(function () {
  'use strict';
  if (window.__orviaPendingApprovalsPoller) return;
  window.__orviaPendingApprovalsPoller = true;

  const POLL_MS = 60000;
  // A request the server never answers (an idle pooled connection the server
  // dropped, a stalled proxy) must not stay pending for ever, one more each
  // minute: it is abandoned after this long and counts as a failed poll.
  const REQUEST_TIMEOUT_MS = 30000;
  const seen = new Set();
  let firstPoll = true;

  // The answer's JSON, null for an unsuccessful status; rejects on a network
  // failure or when the time limit passes (headers and body alike).
  function fetchPending() {
    const controller = new AbortController();
    let timer;
    const expired = new Promise(function (resolve, reject) {
      timer = setTimeout(function () {
        controller.abort();
        reject(new Error('pending-approvals request timed out'));
      }, REQUEST_TIMEOUT_MS);
    });
    const answer = fetch('/api/orgs/pending-approvals', { credentials: 'same-origin', signal: controller.signal })
      .then(function (response) { return response.ok ? response.json() : null; });
    return Promise.race([answer, expired]).finally(function () { clearTimeout(timer); });
  }

  async function poll() {
    let data = null;
    try {
      data = await fetchPending();
    } catch (e) {
      return;
    }
    if (!data || !Array.isArray(data.documents)) return;

    const documents = data.documents;
    const fresh = documents.filter(function (doc) { return !seen.has(doc && doc.id); });
    documents.forEach(function (doc) { seen.add(doc && doc.id); });

    if (!firstPoll && fresh.length > 0 && window.__DESKTOP__) {
      const first = fresh[0] || {};
      window.__DESKTOP__.core
        .invoke('notify_pending_approvals', {
          count: fresh.length,
          filename: first.filename,
          orgName: first.orgName,
        })
        .catch(function () {});
    }
    firstPoll = false;
  }

  poll();
  setInterval(poll, POLL_MS);
})();
