// The page's Notification, replaced by desktop notifications through the
// notification service. Runs at document start in the main frame, after the
// bridge. On pages that hold no grant for the service (the workspace) every
// call is refused, so nothing is shown and the permission stays "default".
(function () {
  'use strict';
  const desktop = window.__DESKTOP__;
  if (!desktop) return;
  const invoke = desktop.core.invoke;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const ErrorCtor = Error;

  let permission = 'default';
  let internalUpdate = false;

  function Notification(title, options) {
    const opts = options === undefined || options === null ? {} : options;
    // The caller's object carries the title from now on and becomes read-only.
    opts.title = title;
    freeze(opts);
    invoke('plugin:notification|notify', { options: opts });
  }

  // Only this script changes the permission, through the property itself.
  function updatePermission(value) {
    internalUpdate = true;
    try {
      Notification.permission = value;
    } finally {
      internalUpdate = false;
    }
  }

  Notification.requestPermission = async function requestPermission() {
    const answer = await invoke('plugin:notification|request_permission');
    updatePermission(answer === 'prompt' || answer === 'prompt-with-rationale' ? 'default' : answer);
    return answer;
  };

  defineProperty(Notification, 'permission', {
    enumerable: true,
    get: function () {
      return permission;
    },
    set: function (value) {
      if (!internalUpdate) throw new ErrorCtor('Readonly property');
      permission = value;
    },
  });

  window.Notification = Notification;

  // The initial state; a refused or failed query leaves it at "default".
  (async function () {
    const granted = permission !== 'default'
      ? permission === 'granted'
      : await invoke('plugin:notification|is_permission_granted');
    if (granted === true) updatePermission('granted');
    else if (granted === false) updatePermission('denied');
    else updatePermission('default');
  })().catch(function () {});
})();
