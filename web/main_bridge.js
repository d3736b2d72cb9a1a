// Injected into every document of the main window's top-level frame, after the page
// bridge and before the page's own scripts. It changes nothing else in the page.
(function () {
  'use strict';

  var MINIMISE_SELECTOR = '[title="最小化为桌面悬浮窗"]';
  var UPDATE_CHECK_DELAY_MS = 5000;

  function bridge() {
    return window.pebblekin;
  }

  // What the card shows of a summons: every record's name and the first one's message. It
  // is handed on in that form, as JSON the summons page takes as it would the event's own
  // text, which can be far past what a call carries (a class whose every record has a long
  // message, its characters written as \u escapes). Text that is not JSON goes as it came.
  function cardSummons(text) {
    var value;
    try {
      value = JSON.parse(text);
    } catch (e) {
      return text;
    }
    var records = Array.isArray(value) ? value : [value];
    return JSON.stringify(records.map(function (record, index) {
      if (record === null || typeof record !== 'object') {
        return record === null ? null : {};
      }
      var kept = {};
      if ('studentName' in record) {
        kept.studentName = record.studentName;
      }
      if (index === 0 && 'message' in record) {
        kept.message = record.message;
      }
      return kept;
    }));
  }

  // Said on standard error: the card shows nothing of it.
  function summonsNotShown(b, reason) {
    b.invoke('summon_not_shown', { reason: String(reason).slice(0, 500) }).catch(function () {});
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
            b.invoke('trigger_summon', { payload: cardSummons(event.data) }).catch(function (reason) {
              summonsNotShown(b, reason);
            });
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
