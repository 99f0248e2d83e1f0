// The splash window's only job: after three seconds, ask the program to show the main window.
// A classic script: it takes invoke from the global object the shell injects into every page.
(function () {
  var invoke = window.__PLUMEROUTE__ && window.__PLUMEROUTE__.core && window.__PLUMEROUTE__.core.invoke;
  setTimeout(function () {
    Promise.resolve()
      .then(function () {
        if (!invoke) throw new Error('The program is not reachable from this page.');
        return invoke('open_main_from_splash');
      })
      .catch(function (error) {
        console.error('Routing error:', error);
      });
  }, 3000);
})();
