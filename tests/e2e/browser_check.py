"""The running service in a real browser (headless Chromium driven by
selenium): the first-run form, the stand-in UI with live data, the JSON
routes and the live-event stream from a same-origin page, pages of another
origin that try to stop the service, change its configuration and read its
processes, live feed and configuration, and the stop from the service's own
page.

Usage: /usr/bin/python3 browser_check.py <http port> <kestrune.conf path> <work dir>
Exits 0 when every check passed; prints what failed otherwise. The service is
started and its end is checked by the calling test.
"""

import functools
import hashlib
import http.server
import json
import os
import sys
import threading
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, flush=True)


def digest(path):
    with open(path, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()


def health(base):
    # Straight to loopback, whatever proxy the environment names.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(base + "/health", timeout=5) as answer:
            return answer.status == 200 and answer.read() == b"ok"
    except OSError:
        return False


def start_browser(work):
    options = Options()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--no-first-run",
                     "--disable-gpu", "--no-proxy-server",
                     "--user-data-dir=" + os.path.join(work, "profile")):
        options.add_argument(argument)
    options.add_experimental_option("prefs", {"download_restrictions": 3})
    return webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)


# Runs `body` (a function body using `done`) as an async script and returns
# what it passed to done.
def run_async(driver, body, timeout=20):
    driver.set_script_timeout(timeout)
    return driver.execute_async_script("const done = arguments[arguments.length - 1];\n" + body)


def check_first_run(driver, base):
    driver.get(base + "/")
    check(driver.title == "Kestrune - Setup", "setup page first, got title " + driver.title)
    driver.find_element(By.ID, "company_name").send_keys("Blue Harbor")
    driver.find_element(By.ID, "user_full_name").send_keys("Ops Team")
    driver.find_element(By.XPATH, "//button[text()='Save and Continue']").click()
    WebDriverWait(driver, 15).until(lambda d: d.title == "Kestrune")
    check(driver.current_url == base + "/", "lands on /, got " + driver.current_url)


def check_stand_in_ui(driver):
    # Live figures through EventSource and the process table.
    WebDriverWait(driver, 20).until(
        lambda d: d.find_element(By.ID, "connection").text == "Connected")
    WebDriverWait(driver, 20).until(
        lambda d: d.find_element(By.ID, "cpu-usage").text not in ("", "–"))
    check(driver.find_element(By.ID, "ram-usage").text not in ("", "–"), "memory use shown")
    WebDriverWait(driver, 20).until(
        lambda d: len(d.find_elements(By.CSS_SELECTOR, "#processes tr")) > 0)
    cells = driver.find_elements(By.CSS_SELECTOR, "#processes tr:first-child td")
    check(len(cells) == 4, "process rows have name, pid, CPU % and memory")
    if len(cells) == 4:
        check_process_memory(driver)
    check_adapter_tile(driver)


def resident_kib(pid_text):
    # VmRSS of a live process; None for one that has ended, a kernel thread
    # or the idle row (pid 0), which have nothing to compare with.
    try:
        with open("/proc/%s/status" % pid_text) as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    except (OSError, StopIteration, ValueError):
        return None


def process_memory_mismatch(memory_text, rss_kib):
    # The table shows MB of the process's own resident set: None when the
    # row agrees with its VmRSS, what differs otherwise.
    shown = memory_text.split()[0] if memory_text.split() else ""
    if not shown.isdigit():
        return "process memory shown in MB, got " + memory_text
    expected = rss_kib / 1024.0
    if abs(int(shown) - expected) > max(16.0, expected * 0.5):
        return "process memory %s MB near its VmRSS of %.0f MiB" % (shown, expected)
    return None


def check_process_memory(driver):
    # The busiest live process of the table is compared. Its figure is the
    # one of the last process sample, and on a busy machine that process
    # may be one whose memory grows by the second (a program starting),
    # which no later reading matches. The table is refreshed every few
    # seconds; one of its refreshes shows a busiest process that agrees
    # with itself as it is then.
    last = ["no live process in the table within 30 s"]

    def busiest_live_row_agrees(d):
        for row in d.find_elements(By.CSS_SELECTOR, "#processes tr"):
            cells = row.find_elements(By.TAG_NAME, "td")
            if len(cells) != 4:
                continue
            rss_kib = resident_kib(cells[1].text)
            if rss_kib is None:
                continue
            mismatch = process_memory_mismatch(cells[3].text, rss_kib)
            if mismatch:
                last[0] = mismatch
            return mismatch is None
        return False

    try:
        WebDriverWait(driver, 30, poll_frequency=1,
                      ignored_exceptions=(StaleElementReferenceException,)).until(
                          busiest_live_row_agrees)
    except TimeoutException:
        check(False, last[0])


def check_adapter_tile(driver):
    # The tile shows the first connected adapter of /api/network.
    adapters = run_async(driver, """
      fetch("/api/network").then(r => r.json()).then(j => done(j.networkAdapters || []), e => done([]));
    """)
    if not adapters:
        return
    connected = [a for a in adapters if a.get("isConnected")]
    wanted = (connected or adapters)[0]
    name = str(wanted.get("adapterName") or wanted.get("adapterId") or "Adapter")
    WebDriverWait(driver, 20).until(lambda d: d.find_element(By.ID, "adapter-name").text == name)


def check_json_routes(driver):
    routes = ["/api/sensors", "/api/processes/cpu?limit=5", "/api/processes", "/api/telemetry",
              "/api/network", "/api/inventory", "/api/system-status", "/api/health-predictions",
              "/api/alerts", "/api/config"]
    results = run_async(driver, """
      const routes = %s;
      Promise.all(routes.map(r => fetch(r).then(a => a.text().then(t => {
        try { JSON.parse(t); return [r, a.status, true]; } catch (e) { return [r, a.status, false]; }
      })))).then(done, e => done(String(e)));
    """ % json.dumps(routes))
    check(isinstance(results, list), "routes fetched: " + str(results))
    for route, status, parsed in results if isinstance(results, list) else []:
        check(status == 200 and parsed, "%s answers JSON (status %s)" % (route, status))


def check_event_stream(driver):
    result = run_async(driver, """
      const events = [];
      const source = new EventSource('/api/stream');
      let viewSet = false;
      source.onmessage = (m) => {
        events.push(m.data);
        const telemetry = events.filter(e => e.startsWith('{"sensors"')).length;
        if (telemetry >= 2 && !viewSet) {
          viewSet = true;
          fetch('/api/set-view', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                  body: JSON.stringify({view: 'cpu'})}).then(a => a.json()).then(v => {
            events.push('VIEW ' + JSON.stringify(v));
          });
        }
        const afterView = events.slice(events.findIndex(e => e.startsWith('VIEW ')) + 1);
        if (viewSet && afterView.some(e => e.includes('"cpuProcesses"'))) {
          source.close();
          done(events);
        }
      };
      setTimeout(() => { source.close(); done(events); }, 25000);
    """, timeout=30)
    check(len(result) > 0 and json.loads(result[0]).get("type") == "connected",
          "greeting first: " + (result[0] if result else "nothing"))
    telemetry = [e for e in result if e.startswith('{"sensors"')]
    check(len(telemetry) >= 2, "at least two telemetry events, got %d" % len(telemetry))
    view = next((e for e in result if e.startswith("VIEW ")), "")
    check('"success":true' in view, "set-view answered: " + view)
    after = result[result.index(view) + 1:] if view in result else []
    check(any('"cpuProcesses"' in e for e in after), "events after the view carry cpuProcesses")


def check_config_change(driver, config_path):
    before = open(config_path, encoding="utf-8").read()
    status = run_async(driver, """
      fetch('/api/config', {method: 'POST', headers: {'Content-Type': 'application/json'},
                            body: JSON.stringify({TEMP_UNIT: 'f'})}).then(a => done(a.status));
    """)
    after = open(config_path, encoding="utf-8").read()
    check(status == 200, "same-origin configuration change answered %s" % status)
    check("TEMP_UNIT=f" in after and after != before, "configuration file changed")


# The pages of another origin. Each reports its outcomes in window.outcomes
# and sets its title once every attempt has had its answer.
OUTCOMES = """
  const outcomes = {};
  function report(name, value) {
    if (name in outcomes) return;
    outcomes[name] = value;
    if (Object.keys(outcomes).length === EXPECTED) {
      window.outcomes = outcomes;
      document.title = "done";
    }
  }
"""

# Tries to stop the service and to change its configuration: two fetches
# (simple requests, so no preflight stands in the way) and two form posts.
FOREIGN_WRITES_PAGE = """<!doctype html>
<html><body>
<form id="stop" method="POST" target="stop-sink"></form>
<form id="config" method="POST" target="config-sink" enctype="text/plain">
  <input name='{"LANGUAGE":"el","x":"' value='"}'></form>
<iframe name="stop-sink"></iframe>
<iframe name="config-sink"></iframe>
<script>
  const base = @BASE@;
  const EXPECTED = 4;
  @OUTCOMES@
  const post = (name, path, body) =>
    fetch(base + path, {method: "POST", headers: {"Content-Type": "text/plain"}, body: body})
      .then(a => report(name, a.status), e => report(name, String(e)));
  post("fetch stop", "/api/service/stop", "");
  post("fetch config", "/api/config", '{"LANGUAGE":"el"}');
  for (const [id, path] of [["stop", "/api/service/stop"], ["config", "/api/config"]]) {
    document.getElementsByName(id + "-sink")[0].onload = () => report("form " + id, "answered");
    const form = document.getElementById(id);
    form.action = base + path;
    form.submit();
  }
</script>
</body></html>
"""

# Tries to read the processes with fetch, the live feed with an EventSource
# and the configuration with a <script> tag.
FOREIGN_READS_PAGE = """<!doctype html>
<html><body>
<script>
  const base = @BASE@;
  const EXPECTED = 3;
  @OUTCOMES@
  fetch(base + "/api/processes")
    .then(a => a.text().then(t => report("fetch", [a.status, t])), e => report("fetch", String(e)));
  const messages = [];
  const source = new EventSource(base + "/api/stream");
  source.onmessage = (m) => { messages.push(m.data); source.close(); report("stream", messages); };
  source.onerror = () => { source.close(); report("stream", messages); };
  const script = document.createElement("script");
  script.onload = () => report("script", "load");
  script.onerror = () => report("script", "error");
  script.src = base + "/api/config";
  document.head.appendChild(script);
</script>
</body></html>
"""

FORBIDDEN = '{"error":"Forbidden"}'


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve_site(folder):
    """Serves `folder` on 127.0.0.1 on a port of its own: another origin."""
    handler = functools.partial(QuietHandler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def open_foreign_page(driver, site_base, name):
    driver.get(site_base + "/" + name)
    WebDriverWait(driver, 20).until(lambda d: d.title == "done")
    return driver.execute_script("return window.outcomes")


def check_foreign_origin(driver, base, config_path, work):
    site = os.path.join(work, "foreign")
    os.makedirs(site, exist_ok=True)
    for name, page in (("writes.html", FOREIGN_WRITES_PAGE), ("reads.html", FOREIGN_READS_PAGE)):
        with open(os.path.join(site, name), "w", encoding="utf-8") as handle:
            handle.write(page.replace("@OUTCOMES@", OUTCOMES).replace("@BASE@", json.dumps(base)))
    before = digest(config_path)
    server = serve_site(site)
    try:
        site_base = "http://127.0.0.1:%d" % server.server_address[1]
        # Every attempt has been answered when the page is done, and a
        # refused one is refused before any route: nothing is left to act.
        writes = open_foreign_page(driver, site_base, "writes.html")
        check(writes.get("fetch stop") == 403 and writes.get("fetch config") == 403,
              "foreign posts refused: %s" % (writes,))
        check(health(base), "service still up after the foreign page")
        check(digest(config_path) == before, "configuration unchanged by the foreign page")

        reads = open_foreign_page(driver, site_base, "reads.html")
        check(reads.get("fetch") == [403, FORBIDDEN],
              "foreign fetch of /api/processes refused: %.200s" % (reads.get("fetch"),))
        check(reads.get("stream") == [],
              "foreign EventSource got no message: %s" % (reads.get("stream"),))
        check(reads.get("script") == "error",
              "foreign <script> of /api/config refused: %s" % (reads.get("script"),))
    finally:
        server.shutdown()
        server.server_close()


def check_stop(driver, base):
    driver.get(base + "/")
    answer = run_async(driver, """
      fetch('/api/service/stop', {method: 'POST'}).then(a => a.text().then(t => done([a.status, t])));
    """)
    check(answer == [202, '{"ok":true}'], "stop answered %s" % (answer,))


def main():
    port, config_path, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    base = "http://127.0.0.1:%d" % port
    driver = start_browser(work)
    try:
        check_first_run(driver, base)
        check_stand_in_ui(driver)
        check_json_routes(driver)
        check_event_stream(driver)
        check_config_change(driver, config_path)
        check_foreign_origin(driver, base, config_path, work)
        check_stop(driver, base)
    finally:
        driver.quit()
    print("browser checks: %d failed" % len(failures), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
