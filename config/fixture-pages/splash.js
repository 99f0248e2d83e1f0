// After three seconds, ask the program to close the splash and bring up the main window.
(function () {
  const invoke = window.__PLUMEROUTE__.core.invoke;
  setTimeout(async function () {
    try {
      await invoke("open_main_from_splash");
    } catch (error) {
      console.error("Routing error:", error);
    }
  }, 3000);
})();
