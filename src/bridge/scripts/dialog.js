// The page's alert and confirm. Runs at document start in the main frame,
// after the bridge and the notification script.
//
// alert() hands its text to the dialog service and returns at once, without
// waiting for the dialog. Pages without a grant for the service (the
// workspace) are refused, so alert shows nothing there.
//
// confirm() must answer the question before the page goes on: code written as
// `if (confirm(...))` would otherwise act as though the user had agreed. It
// asks through the page's own synchronous confirm, which the shell answers
// with a native Yes/No dialog; it returns true only for Yes, which also works
// for `await confirm(...)`.
(function () {
  'use strict';
  const desktop = window.__DESKTOP__;
  if (!desktop) return;
  const invoke = desktop.core.invoke;
  const apply = Reflect.apply;
  const nativeConfirm = window.confirm;

  window.alert = function alert(message) {
    const text = message.toString();
    invoke('plugin:dialog|message', { message: text });
  };

  window.confirm = function confirm(message) {
    const text = message.toString();
    return apply(nativeConfirm, window, [text]) === true;
  };
})();
