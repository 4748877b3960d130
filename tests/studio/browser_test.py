#!/usr/bin/env python3
"""The studio end to end in headless Chromium.

Starts powderfit-studio on a scratch copy of the examples (127.0.0.1 only),
then, in the browser: changes a linewidth and sees the plotted simulation
change, undoes it, runs a fit with a fixed seed and sees its progress and the
console program's final error for the same seed, saves and reads the file
back, fits again with a baseline and sees its linear terms and the baseline
drawn.  Without the browser: a request without the token gets 403 (also with
the token in a cookie or the query), one with a foreign Host header is
refused; the page keeps the token in its tab's session storage, never in a
cookie, and after a reload still works.  Takes a screenshot (studio.png in --out) and
measures the edit -> plot time on every example.  Exits 77 (skipped) when
Chromium, its driver or Selenium is missing.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77


def skip(why):
    print(f"SKIPPED: {why}")
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    skip("python3-selenium is not installed (apt-get install python3-selenium)")

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


def fail(msg):
    print(f"FAILED: {msg}")
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)
    print(f"ok: {msg}")


class Studio:
    """powderfit-studio on a parameter file, stopped on exit."""

    def __init__(self, binary, parfile):
        self.proc = subprocess.Popen([binary, parfile, "--port", "0"], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        line = [None]
        reader = threading.Thread(target=lambda: line.__setitem__(0, self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(15)
        m = re.search(r"(http://127\.0\.0\.1:(\d+))/#token=([0-9a-f]+)", line[0] or "")
        if not m:
            self.stop()
            fail(f"the studio printed no URL: {line[0]!r}")
        self.url, self.base, self.port, self.token = m.group(0), m.group(1), int(m.group(2)), m.group(3)

    def stop(self):
        """Ends the server; it must exit cleanly (status 0, nothing on its output)."""
        if self.proc.returncode is not None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        rest = self.proc.stdout.read().replace("(stop with Ctrl-C)", "")
        if self.proc.returncode != 0 or rest.strip():
            fail(f"the studio ended with status {self.proc.returncode}:\n{rest}")


def raw_get(port, path, host, headers=()):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    c.putrequest("GET", path, skip_host=True)
    c.putheader("Host", host)
    for k, v in headers:
        c.putheader(k, v)
    c.endheaders()
    r = c.getresponse()
    body = r.read().decode()
    c.close()
    return r.status, body


def console_final_error(console, examples, seed):
    with tempfile.TemporaryDirectory() as d:
        for f in ("nitroxide_fit.par", "nitroxide_measured.txt"):
            shutil.copy(os.path.join(examples, f), d)
        out = subprocess.run([console, "nitroxide_fit.par", "--seed", str(seed)], cwd=d, capture_output=True,
                             text=True, timeout=60).stdout
    m = re.search(r"Final spectral error =\s*(\S+)", out)
    if not m:
        fail(f"the console program printed no final error:\n{out}")
    return m.group(1)


def browser():
    o = webdriver.ChromeOptions()
    o.binary_location = CHROMIUM
    for a in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-dev-shm-usage", "--window-size=1500,1250"):
        o.add_argument(a)
    o.add_argument("--user-data-dir=" + tempfile.mkdtemp(prefix="studio-chromium-"))
    return webdriver.Chrome(service=Service(DRIVER), options=o)


def sim_path(drv):
    # Read in one step: the plot is redrawn under the driver's feet.
    return drv.execute_script("const e = document.getElementById('sim'); return e && e.getAttribute('d');")


def set_value(drv, key, value):
    box = drv.find_element(By.ID, "v-" + key)
    box.send_keys(Keys.CONTROL, "a")
    box.send_keys(str(value), Keys.ENTER)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--studio", required=True)
    ap.add_argument("--console", required=True)
    ap.add_argument("--examples", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=7)
    a = ap.parse_args()
    a.studio, a.console, a.examples = (os.path.abspath(x) for x in (a.studio, a.console, a.examples))
    if not os.path.exists(CHROMIUM) or not os.path.exists(DRIVER):
        skip("Chromium or its driver is not installed (apt-get install chromium chromium-driver)")
    signal.alarm(170)  # never hang the test run
    os.makedirs(a.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="studio-browser-")
    shutil.copytree(a.examples, os.path.join(work, "examples"))
    ex = os.path.join(work, "examples")
    expected = console_final_error(a.console, a.examples, a.seed)

    st = Studio(a.studio, os.path.join(ex, "nitroxide_fit.par"))
    drv = None
    try:
        # Without the browser: no token, foreign Host.
        status, body = raw_get(st.port, "/api/state", f"127.0.0.1:{st.port}")
        check(status == 403 and "token" in body, "a request without the token gets 403")
        bearer = ("Authorization", f"Bearer {st.token}")
        status, body = raw_get(st.port, "/api/state", "evil.example", [bearer])
        check(status == 403 and "Host" in body, "a request with a foreign Host header is refused")
        status, _ = raw_get(st.port, "/api/state", f"localhost:{st.port}", [bearer])
        check(status == 200, "the token with a loopback Host is let in")
        status, _ = raw_get(st.port, "/api/state", f"127.0.0.1:{st.port}", [("Cookie", f"studio_{st.port}={st.token}")])
        status2, _ = raw_get(st.port, f"/api/state?token={st.token}", f"127.0.0.1:{st.port}")
        check(status == 403 and status2 == 403, "the token in a cookie or in the query is no credential")

        drv = browser()
        wait = WebDriverWait(drv, 30, ignored_exceptions=(StaleElementReferenceException,))
        drv.get(st.url)
        wait.until(lambda d: sim_path(d))
        check(drv.current_url.rstrip("/") == st.base, "the token left the address bar")
        check(not drv.get_cookies(), "the page sets no cookie")
        drv.refresh()
        wait.until(lambda d: sim_path(d))
        check(not drv.find_element(By.ID, "message").is_displayed(), "after a reload the page still has its token")
        d0 = sim_path(drv)
        check(drv.find_element(By.ID, "measured").get_attribute("d"), "the measured spectrum is plotted")

        set_value(drv, "1.lw_pp", "4.4")
        wait.until(lambda d: sim_path(d) != d0)
        check(drv.find_element(By.ID, "v-1.lw_pp").get_attribute("value") == "4.4",
              "a linewidth change redraws the simulation")
        latency = float(drv.find_element(By.ID, "latency").get_attribute("data-ms"))
        print(f"edit -> plot: {latency:.1f} ms")

        drv.find_element(By.ID, "undo").click()
        wait.until(lambda d: sim_path(d) == d0)
        check(drv.find_element(By.ID, "v-1.lw_pp").get_attribute("value") == "3.7", "undo restores value and plot")

        seed = drv.find_element(By.ID, "seed")
        seed.send_keys(str(a.seed))
        drv.find_element(By.ID, "fit").click()
        wait.until(lambda d: any(f"fit, seed {a.seed}" in li.text for li in d.find_elements(By.CSS_SELECTOR, "#history li")))
        wait.until(lambda d: d.find_element(By.ID, "p-evals").text.isdigit())
        evals = int(drv.find_element(By.ID, "p-evals").text)
        check(evals > 100 and drv.find_element(By.ID, "errhist").get_attribute("d"),
              f"fit progress shown ({evals} evaluations, error history plotted)")
        check(drv.find_element(By.ID, "p-seed").text == str(a.seed), "the seed is shown")
        shown = drv.find_element(By.ID, "error").text
        check(shown == expected, f"final error {shown} equals the console program's {expected} for seed {a.seed}")
        check(drv.find_element(By.ID, "sigma-1.lw_pp") is not None, "the table has a sigma column")

        drv.find_element(By.ID, "setname").send_keys("seed 7")
        drv.find_element(By.ID, "saveset").click()
        wait.until(lambda d: "seed 7" in d.find_element(By.ID, "sets").text)
        drv.find_element(By.ID, "zoomin").click()
        drv.save_screenshot(os.path.join(a.out, "studio.png"))
        drv.find_element(By.ID, "zoomreset").click()

        shown_lw = drv.find_element(By.ID, "v-1.lw_pp").get_attribute("value")
        drv.find_element(By.ID, "save").click()
        wait.until(lambda d: d.find_element(By.ID, "saved").text.startswith("saved"))
        check(not drv.find_element(By.ID, "dirty").is_displayed(), "saved: no unsaved changes left")
        with open(os.path.join(ex, "nitroxide_fit.par"), newline="") as f:
            text = f.read()
        m = re.search(r"'Linewidths      ' (\S+) 1", text)
        check(m and abs(float(m.group(1)) - float(shown_lw)) <= 1e-6 * abs(float(shown_lw)),
              f"the saved file holds the fitted linewidth {shown_lw}")
        with open(os.path.join(ex, "nitroxide_fit.json")) as f:
            res = json.load(f)
        check(res["fit"]["seed"] == a.seed, "the results file holds the fit")

        Select(drv.find_element(By.ID, "o-baseline")).select_by_value("1")
        drv.find_element(By.ID, "fit").click()
        wait.until(lambda d: "baseline.c1" in d.find_element(By.ID, "fitsummary").text)
        check("baseline.c0" in drv.find_element(By.ID, "linear").text, "a fit with a baseline shows its linear terms")
        check(drv.execute_script("const e = document.getElementById('baseline'); return e && e.getAttribute('d');"),
              "the fitted baseline is drawn")
        drv.find_element(By.ID, "save").click()  # nothing unsaved to ask about when leaving
        wait.until(lambda d: not d.find_element(By.ID, "dirty").is_displayed())

        # Edit -> plot time on every example.
        st.stop()
        report = []
        for name in sorted(p for p in os.listdir(ex) if p.endswith(".par")):
            s = Studio(a.studio, os.path.join(ex, name))
            try:
                drv.get(s.url)
                wait.until(lambda d: sim_path(d))
                box = drv.find_element(By.ID, "v-1.lw_pp")
                start = float(box.get_attribute("value"))
                times = []
                for k in range(1, 6):
                    before = sim_path(drv)
                    set_value(drv, "1.lw_pp", f"{start * (1 + 0.03 * k):.4g}")
                    wait.until(lambda d: sim_path(d) != before)
                    times.append(float(drv.find_element(By.ID, "latency").get_attribute("data-ms")))
                drv.find_element(By.ID, "save").click()  # nothing unsaved to ask about when leaving
                wait.until(lambda d: d.find_element(By.ID, "saved").text.startswith("saved"))
                report.append((name, statistics.median(times), max(times)))
            finally:
                s.stop()
        for name, med, worst in report:
            print(f"edit -> plot {name:22s} median {med:6.1f} ms, slowest {worst:6.1f} ms")
        check(all(med < 1000 for _, med, _ in report), "every example follows an edit within a second")
    finally:
        if drv:
            drv.quit()
        st.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("PASSED")


if __name__ == "__main__":
    main()
