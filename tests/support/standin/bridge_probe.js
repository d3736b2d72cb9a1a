// Run by the stand-in's page with --bridge-probe. It notes whether the page has the page
// bridge (and the identity it reads through it) and when its event stream opens; on an event
// "go" it takes main to the address given, the way given; on an event "call" it invokes one
// shell command and notes the answer.
(function () {
  'use strict';
  function note(text) { navigator.sendBeacon('/page-event', 'school ' + text); }
  function answer(p) {
    return p.then(function (v) { return 'answered ' + JSON.stringify(v); },
                  function (e) { return 'rejected ' + String(e); });
  }
  var bridge = window.pebblekin;
  if (bridge) {
    answer(bridge.invoke('get_machine_id_cmd', {})).then(function (a) { note('bridge=object id ' + a); });
  } else {
    note('bridge=' + typeof bridge);
  }
  var source = new EventSource('/events');
  source.onopen = function () { note('listening'); };
  source.addEventListener('go', function (event) {
    var go = JSON.parse(event.data);
    if (go.way === 'link' || go.way === 'form') {
      var element = document.createElement(go.way === 'link' ? 'a' : 'form');
      if (go.way === 'link') element.href = go.to; else { element.method = 'post'; element.action = go.to; }
      document.body.appendChild(element);
      if (go.way === 'link') element.click(); else element.submit();
    } else if (go.way === 'meta-refresh' || go.way === 'redirect') {
      location.href = '/' + go.way + '?to=' + encodeURIComponent(go.to);
    } else if (go.way === 'javascript') {
      location.href = 'javascript:location.replace(' + JSON.stringify(go.to) + ')';
    } else {
      location.href = go.to;
    }
  });
  source.addEventListener('call', function (event) {
    var call = JSON.parse(event.data);
    answer(window.pebblekin.invoke(call[0], call[1])).then(function (a) { note('call ' + call[0] + ' ' + a); });
  });
})();
