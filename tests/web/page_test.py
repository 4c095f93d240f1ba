#!/usr/bin/python3
"""The plant page in a real browser (headless Debian chromium through
chromedriver): starts the example plant and ksp_web, opens the page and
checks what a user sees. Exit 77 (skipped) only when the browser, its driver
or the selenium module is missing, and says which.

  page_test.py <build bin folder> <examples folder> <work folder> [screenshot folder]
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77


def skip(why):
    print("SKIPPED: " + why + " (apt-get install chromium chromium-driver python3-selenium; ./run does it)")
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.common.exceptions import StaleElementReferenceException
except ImportError:
    skip("the python3 selenium module is not installed")
for tool in ("chromium", "chromedriver"):
    if not shutil.which(tool):
        skip(tool + " is not installed")

bin_dir, examples, work = (os.path.abspath(a) for a in sys.argv[1:4])
os.makedirs(work, exist_ok=True)
shots = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else work
os.makedirs(shots, exist_ok=True)
root = tempfile.mkdtemp(prefix="plant.", dir=work)
instance = "web%d" % os.getpid()
env = dict(os.environ, PLANT_ROOT=root, PLANT_BIN=bin_dir, KSP_INSTANCE=instance,
           KSP_REGISTRY=root + "/registry.reg", KSP_USER_REGISTRY=root + "/user.reg", KSP_BIN=bin_dir)

failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def wait_until(what, condition, seconds):
    """Awaits condition() (re-evaluated as the page changes) up to `seconds`."""
    end = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            return value
        time.sleep(0.1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


web = None
web_log = open(os.path.join(work, "ksp_web.log"), "ab")


def start_web(port):
    global web
    web = subprocess.Popen([bin_dir + "/ksp_web", "--port", str(port)], env=env, stdout=web_log,
                           stderr=subprocess.STDOUT)
    # Listening once it answers.
    def answers():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return web.poll() is not None
    wait_until("ksp_web listens", answers, 60)
    if web.poll() is not None:
        raise SystemExit("ksp_web ended at its start; see " + web_log.name)


def stop_web():
    if web and web.poll() is None:
        web.send_signal(signal.SIGTERM)
        web.wait(30)


def sim(request):
    """A request to the simulator's control socket."""
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(root + "/impsim.ctl")
        s.sendall((request + "\n").encode())
        answer = b""
        while not answer.endswith(b"END\n"):
            part = s.recv(4096)
            if not part:
                break
            answer += part
    return answer.decode()


driver = None
try:
    subprocess.run([examples + "/plant.sh", "start"], env=env, check=True, stdout=subprocess.DEVNULL)
    port = free_port()
    start_web(port)

    options = webdriver.ChromeOptions()
    for a in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-dev-shm-usage",
              "--window-size=1280,1500", "--user-data-dir=" + tempfile.mkdtemp(prefix="chromium.", dir=work)):
        options.add_argument(a)
    options.binary_location = shutil.which("chromium")
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.set_script_timeout(30)
    driver.get("http://127.0.0.1:%d/" % port)
    js = driver.execute_script

    # Each look is one script, so a row the page replaces meanwhile is never
    # half looked at.
    def text(element_id):
        return js("const e = document.getElementById(arguments[0]); return e ? e.innerText : ''", element_id)

    def row_class(element_id):
        return js("const e = document.getElementById(arguments[0]); return e ? e.className : null", element_id)

    # ---- the stream is live, the device runs ---------------------------------
    check(wait_until("live", lambda: text("link") == "live", 30), "the stream is live")
    check(wait_until("running", lambda: row_class("dev-IMP_1") == "running", 30), "IMP_1 shows running")

    # ---- AI1's value changes ---------------------------------------------------
    def ai1_value():
        return js("const e = document.querySelector('#ch-IMP_1-AI1 td:nth-child(5)'); return e ? e.innerText : ''")
    first = wait_until("AI1 value", ai1_value, 30)
    check(bool(first), "AI1 shows a value (%s)" % first)
    check(wait_until("AI1 changes", lambda: ai1_value() not in ("", first), 30), "AI1's value changes on the page")

    # ---- the trend: AI1 ticked, drawn with its limit lines ----------------------
    # A snapshot may put new rows in at that moment: the click is tried again.
    for attempt in range(5):
        try:
            driver.find_element(By.CSS_SELECTOR, "#ch-IMP_1-AI1 input.trend-pick").click()
            break
        except StaleElementReferenceException:
            continue

    def drawn():
        d = js("return document.getElementById('trend').dataset.drawn || ''")
        return json.loads(d) if d else {}

    def trend_ok():
        d = drawn()
        series = [s for s in d.get("series", []) if s["key"] == "IMP_1/AI1"]
        limits = [l for l in d.get("limits", []) if l["key"] == "IMP_1/AI1"]
        return series and series[0].get("points", 0) >= 2 and len(limits) >= 2 and d
    d = wait_until("trend", trend_ok, 30)
    check(bool(d), "the trend draws AI1 from the history with its limit lines: %s" % json.dumps(d)[:300])
    if d:
        values = sorted(l["value"] for l in d["limits"] if l["key"] == "IMP_1/AI1")
        check(values == [1.8, 3.2], "AI1's limit lines are its low and high alarm limits (%s)" % values)
        # The pixels: the series colour and the alarm lines' red are on the canvas.
        counts = js("""
          const c = document.getElementById('trend'), g = c.getContext('2d');
          const p = g.getImageData(0, 0, c.width, c.height).data;
          let series = 0, limit = 0;
          for (let i = 0; i < p.length; i += 4) {
            // The series' blue (0, 90, 200), anti-aliased edges included.
            if (p[i + 2] > 150 && p[i + 2] - p[i] > 100 && p[i + 1] < 160) ++series;
            if (p[i] === 224 && p[i + 1] === 0 && p[i + 2] === 0) ++limit;
          }
          return [series, limit];""")
        check(counts[0] > 50 and counts[1] > 50, "the series and its limit lines are drawn (pixels %s)" % counts)
    driver.save_screenshot(os.path.join(shots, "plant-page.png"))

    # ---- an alarm's colour: the kiln (AI161) pushed past its high limit, then back ----
    # Its own signal swings across the limit: held inside the band first.
    sim('signal 0 9 1 {"signal": "thermocouple", "value": 64}')
    check(wait_until("in band", lambda: row_class("ch-IMP_1-AI161") == "", 60), "AI161 held inside its band")
    # The newest journal line of AI161 (the journal shows the newest first).
    newest = lambda: next((l for l in text("journal").splitlines() if re.search(r"\bAI161\b", l)), "")
    newest_before = newest()
    sim('signal 0 9 1 {"signal": "thermocouple", "value": 70}')
    check(wait_until("alarm", lambda: row_class("ch-IMP_1-AI161") == "alarm", 30), "AI161 turns the alarm colour")
    check(wait_until("active", lambda: "AI161" in text("active"), 10), "AI161 is listed among the active alarms")
    check(wait_until("journal", lambda: newest() != newest_before and re.search(r"alarm\s+raise", newest()), 30),
          "the journal shows AI161's new alarm (%s)" % newest())
    colour = js("return getComputedStyle(document.querySelector('#ch-IMP_1-AI161 td')).backgroundColor")
    check(colour == "rgb(255, 190, 190)", "the alarm row has the channel viewer's alarm colour (%s)" % colour)
    driver.save_screenshot(os.path.join(shots, "plant-page-alarm.png"))
    sim('signal 0 9 1 {"signal": "thermocouple", "value": 64}')
    check(wait_until("clear", lambda: row_class("ch-IMP_1-AI161") == "", 30), "AI161's alarm colour clears")
    check(wait_until("not active", lambda: "AI161" not in text("active"), 10), "and it leaves the active alarms")

    # ---- a killed scanner turns its device red within 2 s -------------------------
    pid = js("return page.devices.get('IMP_1').pid")
    js("""window.stoppedAt = 0;
          new MutationObserver(() => {
            const r = document.getElementById('dev-IMP_1');
            if (!window.stoppedAt && r && r.dataset.state === 'stopped') window.stoppedAt = Date.now();
          }).observe(document.getElementById('devices'), {subtree: true, childList: true, attributes: true});""")
    killed_at = js("return Date.now()")
    os.kill(pid, signal.SIGKILL)
    stopped_at = wait_until("red", lambda: js("return window.stoppedAt"), 10)
    check(bool(stopped_at) and stopped_at - killed_at <= 2000,
          "IMP_1 turned red %s ms after its scanner was killed" % (stopped_at - killed_at if stopped_at else "never"))
    check(wait_until("back", lambda: row_class("dev-IMP_1") == "running", 60), "IMP_1 runs again once restarted")

    # ---- the stream survives a restart of the page's server -----------------------
    js("window.notReloaded = true")
    stop_web()
    check(wait_until("down", lambda: text("link") == "reconnecting", 30), "the page shows the stream lost")
    start_web(port)
    check(wait_until("live again", lambda: text("link") == "live", 30), "the stream is live again")
    check(js("return window.notReloaded === true"), "without a reload of the page")
    before = ai1_value()
    check(wait_until("AI1 changes again", lambda: ai1_value() not in ("", before), 30),
          "AI1's value changes again after the restart")
    check(wait_until("trend again", trend_ok, 30), "the trend draws AI1 again from the new server's history")
    driver.save_screenshot(os.path.join(shots, "plant-page-after-restart.png"))

    # ---- the server restarts: the page says so, then follows the new one -------------
    subprocess.run([examples + "/plant.sh", "stop"], env=env, check=True, stdout=subprocess.DEVNULL)
    check(wait_until("server gone", lambda: "not running" in text("server"), 30), "the page shows the server gone")
    check(row_class("dev-IMP_1") == "stopped", "with its device red")
    subprocess.run([examples + "/plant.sh", "start"], env=env, check=True, stdout=subprocess.DEVNULL)
    check(wait_until("server back", lambda: text("server") == "" and row_class("dev-IMP_1") == "running", 120),
          "the page follows the new server (ksp_web started itself afresh)")
    before = ai1_value()
    check(wait_until("AI1 changes", lambda: ai1_value() not in ("", before), 30), "AI1's value changes again")
    check(js("return window.notReloaded === true"), "still without a reload of the page")

    # ---- filter and sort ----------------------------------------------------------
    box = driver.find_element(By.ID, "filter")
    box.send_keys("kiln")
    rows = wait_until("filter", lambda: js("return [...document.querySelectorAll('#channels tbody tr')].map(r => r.id)")
                      == ["ch-IMP_1-AI161", "ch-IMP_1-AI162"], 10)
    check(bool(rows), "the filter 'kiln' leaves only the kiln's channels, AI161 and AI162")
    box.clear()
    js("document.getElementById('filter').dispatchEvent(new Event('input'))")
    driver.find_element(By.CSS_SELECTOR, "#channels th[data-sort=tag]").click()
    tags = js("return [...document.querySelectorAll('#channels tbody tr td:nth-child(3)')].map(t => t.innerText)")
    check(tags == sorted(tags), "a click on Tag sorts the channels by tag")
finally:
    if driver:
        driver.quit()
    stop_web()
    subprocess.run([examples + "/plant.sh", "stop"], env=env, stdout=subprocess.DEVNULL)

if failures:
    print("%d check(s) failed" % len(failures))
    sys.exit(1)
print("all checks passed")
