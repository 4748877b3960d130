#!/usr/bin/env python3
"""The studio's page of a model file end to end in headless Chromium.

Makes two spectra of one narrow line with the console program (measured:
twice the model with a ripple) beside a model file that fits them together,
starts powderfit-studio on it (127.0.0.1 only) and, in the browser: sees one
named plot with its residual per spectrum, runs the fit and sees its
parameters and the correlation heat map, reloads and still sees them, and
asks for a measured file outside the model's folder (refused, with the
message shown) and one inside it, edits the model's text (a bad edit
refused by name, a good one drawn anew with a second species' own trace,
hidden by its box) and exports the figure as SVG and
PNG.  Without the browser: no token or a
foreign Host header gets 403.  Takes a screenshot (studio_model.png in
--out).  Exits 77 (skipped) when Chromium, its driver or Selenium is missing.
"""
import argparse
import csv
import math
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import By, StaleElementReferenceException, Studio, WebDriverWait, browser, check, raw_get  # noqa: E402  (skips without Selenium)

SPECIES = '[[species]]\nname = "R"\ng = [2.004, 2.004]\nlw_gauss = 4.0\n'


def make_model(console, folder):
    """models/m.toml with spectra X (with a constant baseline) and Q and their measured files, and
    outside.txt beside models/."""
    models = os.path.join(folder, "models")
    os.makedirs(models)
    truth = os.path.join(folder, "truth.toml")
    with open(truth, "w") as f:
        f.write("[[spectrum]]\nfrequency = 9.5\nfield = [3350.0, 3430.0]\npoints = 120\n" + SPECIES)
    subprocess.run([console, truth, "--simulation", os.path.join(folder, "truth.csv")], check=True,
                   stdout=subprocess.DEVNULL, timeout=60)
    with open(os.path.join(folder, "truth.csv")) as f:
        rows = list(csv.DictReader(f))
    for name in ("X.txt", "Q.txt", "../outside.txt"):
        with open(os.path.join(models, name), "w") as f:
            for i, r in enumerate(rows):
                f.write(f"{r['field']} {2 * float(r['simulated']) + 0.002 * math.sin(5.0 * i)!r}\n")
    path = os.path.join(models, "m.toml")
    with open(path, "w") as f:
        f.write('[[spectrum]]\nname = "X"\nfrequency = 9.5\nmeasured = "X.txt"\nbaseline = 0\n'
                '[[spectrum]]\nname = "Q"\nfrequency = 9.5\nmeasured = "Q.txt"\n' + SPECIES +
                '[vary]\n"R.lw_gauss" = [1.0, 10.0]\n"R.g_perp" = [2.0, 2.01]\n[tie]\n"R.g_par" = "R.g_perp"\n')
    return path


def cells(drv):
    return drv.execute_script("return document.querySelectorAll('#heatmap rect.cell').length")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--studio", required=True)
    ap.add_argument("--console", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        studio = Studio(os.path.abspath(a.studio), make_model(os.path.abspath(a.console), work))
        drv = browser()
        try:
            # The page redraws its plots: an element read in a wait may be replaced meanwhile.
            wait = WebDriverWait(drv, 60, ignored_exceptions=(StaleElementReferenceException,))
            drv.get(studio.url)
            wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, ".spectrum svg #residual")) == 2)
            names = [e.text for e in drv.find_elements(By.CSS_SELECTOR, ".spectrum-name")]
            check(names == ["X", "Q"], f"one plot with its residual per spectrum, named: {names}")

            drv.find_element(By.ID, "fit").click()
            wait.until(lambda d: cells(d) == 4)
            rows = [r.text for r in drv.find_elements(By.CSS_SELECTOR, "#params tr")]
            check(len(rows) == 4 and rows[3].startswith("R.g_par") and "= R.g_perp" in rows[3],
                  f"the fit's parameters with the tied one: {rows}")
            check(len(drv.find_elements(By.CSS_SELECTOR, ".spectrum svg #baseline")) == 1, "the fitted baseline of X drawn")
            drv.save_screenshot(os.path.join(a.out, "studio_model.png"))

            drv.refresh()
            wait.until(lambda d: cells(d) == 4)
            check(True, "the correlation heat map is there again after a reload")

            box = drv.find_elements(By.CSS_SELECTOR, ".measured-file")[1]
            box.clear()
            box.send_keys("../outside.txt")
            drv.find_elements(By.CSS_SELECTOR, ".open-measured")[1].click()
            wait.until(lambda d: d.find_element(By.ID, "message").is_displayed())
            text = drv.find_element(By.ID, "message").text
            check("model's folder" in text, f"a measured file outside the model's folder is refused: {text!r}")
            box = drv.find_elements(By.CSS_SELECTOR, ".measured-file")[1]
            box.clear()
            box.send_keys("X.txt")
            drv.find_elements(By.CSS_SELECTOR, ".open-measured")[1].click()
            wait.until(lambda d: not d.find_element(By.ID, "message").is_displayed())
            time.sleep(0.3)
            values = [e.get_attribute("value") for e in drv.find_elements(By.CSS_SELECTOR, ".measured-file")]
            check(values == ["X.txt", "X.txt"], f"a measured file in the folder is opened: {values}")

            # An edit of the model's text: refused with the reader's message and the model kept, then taken
            # and the simulation drawn anew.
            # Read in one script: the plot may be redrawn between a lookup and a read.
            sim = lambda d: d.execute_script("const e = document.querySelector('.spectrum svg #sim'); return e && e.getAttribute('d');")
            before = sim(drv)
            area = drv.find_element(By.ID, "model-text")
            text = area.get_attribute("value")
            drv.execute_script("arguments[0].value = arguments[1]", area, text + "bogus = 1\n")
            drv.find_element(By.ID, "apply").click()
            wait.until(lambda d: d.find_element(By.ID, "message").is_displayed())
            check("bogus" in drv.find_element(By.ID, "message").text, "a bad edit is refused by name")
            drv.execute_script("arguments[0].value = arguments[1]", area,
                               text.replace("lw_gauss = 4", "lw_gauss = 8") + '[[species]]\nname = "T"\ng = [2.01, 2.01]\n'
                               'lw_gauss = 6.0\n')
            drv.find_element(By.ID, "apply").click()
            wait.until(lambda d: not d.find_element(By.ID, "message").is_displayed() and sim(d) != before)
            check(True, "an edited line width is drawn anew")
            traces = lambda d: len(d.find_elements(By.CSS_SELECTOR, ".spectrum svg #species1"))
            check(traces(drv) == 2, "the added species' own trace is drawn in both plots")
            drv.find_element(By.ID, "show-species").click()
            check(traces(drv) == 0, "the species' traces are hidden by their box")

            # An edit by path: the line width set anew, the plot drawn anew.
            before = sim(drv)
            drv.find_element(By.ID, "edit-path").send_keys("R.lw_gauss")
            drv.find_element(By.ID, "edit-value").send_keys("5")
            drv.find_element(By.ID, "set-value").click()
            wait.until(lambda d: sim(d) != before and "lw_gauss = 5.0" in d.find_element(By.ID, "model-text").get_attribute("value"))
            check(True, "a value set by its path is drawn anew")

            # The figure exported: the downloads are caught before the browser saves them.
            drv.execute_script("""
                window.exported = [];
                const make = URL.createObjectURL;
                URL.createObjectURL = (b) => { b.text().then((t) => window.exported.push([b.type, b.size, b.type.includes("svg") ? t : t.slice(0, 8)])); return make(b); };
                HTMLAnchorElement.prototype.click = function () {};""")
            drv.find_element(By.ID, "export-svg").click()
            drv.find_element(By.ID, "export-png").click()
            wait.until(lambda d: d.execute_script("return window.exported.length") == 2)
            got = {t: (n, head) for t, n, head in drv.execute_script("return window.exported")}
            check("image/svg+xml" in got and got["image/svg+xml"][1].count('id="sim"') == 2,
                  "the SVG holds both spectra's simulations")
            check("image/png" in got and got["image/png"][1].startswith("\ufffdPNG") and got["image/png"][0] > 5000,
                  f"the PNG is an image of the figure ({got.get('image/png', (0,))[0]} bytes)")
        finally:
            drv.quit()
        host = f"127.0.0.1:{studio.port}"
        check(raw_get(studio.port, "/api/model", host)[0] == 403, "no token: 403")
        check(raw_get(studio.port, "/api/model", f"evil.example:{studio.port}",
                      [("Authorization", "Bearer " + studio.token)])[0] == 403, "a foreign Host header: 403")
        studio.stop()
    print("PASSED")


if __name__ == "__main__":
    main()
