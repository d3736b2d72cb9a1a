// Injected into every document of the main window's top-level frame, after the page
// bridge and before the page's own scripts. It changes nothing else in the page.
(function () {
  'use strict';

  var MINIMISE_SELECTOR = '[title="最小化为桌面悬浮窗"]';
  var UPDATE_CHECK_DELAY_MS = 5000;

  function bridge() {
    return window.pebblekin;
  }

  window.addEventListener('DOMContentLoaded', function () {
    // Event sources the page builds from now on also forward "summon" events. Sources
    // built earlier are left alone.
    var SavedEventSource = window.EventSource;
    if (SavedEventSource) {
      window.EventSource = function (url, options) {
        var source = new SavedEventSource(url, options);
        source.addEventListener('summon', function (event) {
          var b = bridge();
          if (b) {
            b.invoke('trigger_summon', { payload: event.data });
          }
        });
        // Returning an object makes `new` hand back the genuine event source.
        return source;
      };
    }

    // Capture phase, so the page's own handlers never see the click.
    document.addEventListener('click', function (event) {
      var target = event.target;
      if (!target || typeof target.closest !== 'function' || !target.closest(MINIMISE_SELECTOR)) {
        return;
      }
      // A document without the bridge is not the school's page: its control stays its own.
      var b = bridge();
      if (!b) {
        return;
      }
      event.preventDefault();
      event.stopPropagation();
      b.invoke('hide_main_show_floating');
    }, true);

    // WebKit's page for a load that failed is no document of the web application (its
    // address is about:blank): while the server is down, each try would check again.
    var present = bridge();
    if (present && /^https?:$/.test(window.location.protocol)) {
      setTimeout(function () {
        present.invoke('check_for_updates').catch(function (reason) {
          console.log('检查更新失败 (可能是本地开发环境未打签名包): ', reason);
        });
      }, UPDATE_CHECK_DELAY_MS);
    }
  });
})();
