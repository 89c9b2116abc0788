// Pending-approvals poller: asks the workspace once a minute which documents
// await the user's approval and announces the ones it has not seen before.
// The first successful answer after a page load only fills `seen`.
(function () {
  'use strict';
  if (window.__orviaPendingApprovalsPoller) return;
  window.__orviaPendingApprovalsPoller = true;

  const POLL_MS = 60000;
  const seen = new Set();
  let firstPoll = true;

  async function poll() {
    let data = null;
    try {
      const response = await fetch('/api/orgs/pending-approvals', { credentials: 'same-origin' });
      if (response.ok) data = await response.json();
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
