"""End-to-end test of the demo site in headless Chromium: the rendered values in
the page's DOM, every resource and link answering 200, a quiet console, and the
protocol each resource came over."""
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import devtools_pipe  # noqa: E402
import pageserver_harness as h  # noqa: E402

DEMO_DIR = os.path.join(h.SOURCE_DIR, "demo")
ORIGIN = "https://localhost:8443"

# What the page shows once rendered, styled and scripted, read from the DOM.
PAGE_FACTS_SCRIPT = """(() => {
  const q = selector => document.querySelector(selector);
  const style = (selector, pseudo) => q(selector) && getComputedStyle(q(selector), pseudo);
  const logo = q("header img");
  return {
    title: document.title,
    heading: q("h1")?.textContent,
    logoAlt: logo?.alt,
    logoWidth: logo?.complete ? logo.naturalWidth : 0,
    welcomeTitle: q("main p[title]")?.title,
    links: Array.from(document.querySelectorAll("main a"), a => a.href),
    quoted: q("dl dd:last-of-type")?.textContent,
    footer: q("footer")?.textContent,
    signature: style(".signature", "::before")?.content,
    headerDisplay: style("header")?.display,
  };
})()"""

EXPECTED_FACTS = {
    "title": "Hello Quendo (6)",  # set by the page's script from a script-context value
    "heading": "Hello Quendo",
    "logoAlt": "Logo for Quendo",
    "logoWidth": 64,
    "welcomeTitle": "Quendo",
    "links": [ORIGIN + "/resource/", ORIGIN + "/resource/style.css?for=Quendo",
              ORIGIN + "/resource/img/logo.png?for=Quendo&size=64"],
    "quoted": '"Quendo"',
    "footer": "Served to Quendo over HTTPS.",
    "signature": '"Signed, Quendo"',  # a style-context value in generated content
    "headerDisplay": "flex",  # the style sheet applies
}

# Every link and the icon, fetched from the page: [[url, status], ...].
LINK_STATUS_SCRIPT = """Promise.all(
  Array.from(document.querySelectorAll("a[href], link[rel=icon]"), link => link.href)
  .map(url => fetch(url).then(answer => [url, answer.status])))"""

SUBRESOURCES = ["/", "/resource/style.css", "/resource/img/logo.png"]


def negotiated_protocol():
    """"h2" when the server picks it by ALPN from the offer h2,http/1.1; else "http/1.1"."""
    out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % h.PORT,
                          "-servername", "localhost", "-alpn", "h2,http/1.1"],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace",
                         timeout=30).stdout
    match = re.search(r"^ALPN protocol: (\S+)$", out, re.MULTILINE)
    return "h2" if match and match.group(1) == "h2" else "http/1.1"


class DemoPageInBrowser(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(DEMO_DIR, "templates/main.html")) as f:
            cls.workdir = h.WorkDir(template=f.read())
        cls.addClassCleanup(cls.workdir.remove)
        shutil.copytree(os.path.join(DEMO_DIR, "resource"), os.path.join(cls.workdir.path, "resource"))
        cls.server = h.Server(cls.workdir).wait_listening()
        cls.addClassCleanup(cls.server.stop)
        cls.expected_protocol = negotiated_protocol()

        cls.browser = devtools_pipe.Browser(os.path.join(cls.workdir.path, "certs/localhost.cert"))
        cls.addClassCleanup(cls.browser.close)
        page = cls.browser.open_page()
        for domain in ("Page", "Network", "Runtime", "Log"):
            cls.browser.call(domain + ".enable", page)
        cls.browser.call("Page.navigate", page, url=ORIGIN + "/")
        cls.browser.wait_event("Page.loadEventFired", page)
        cls.facts = cls.evaluate(page, PAGE_FACTS_SCRIPT)
        cls.link_statuses = cls.evaluate(page, LINK_STATUS_SCRIPT)
        cls.browser.drain(quiet_seconds=1.0)
        cls.page_events = [e for e in cls.browser.events if e.get("sessionId") == page]

    @classmethod
    def evaluate(cls, page, expression):
        result = cls.browser.call("Runtime.evaluate", page, expression=expression,
                                  returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise AssertionError("script failed: %s" % result["exceptionDetails"])
        return result["result"]["value"]

    def events(self, method):
        return [e["params"] for e in self.page_events if e.get("method") == method]

    def test_dom_holds_the_rendered_values(self):
        self.assertEqual(self.facts, EXPECTED_FACTS)

    def test_page_and_its_resources_load_with_the_negotiated_protocol(self):
        answers = {r["response"]["url"]: r["response"] for r in self.events("Network.responseReceived")}
        # Recorded in the test's output: which protocol each resource used.
        for url, response in sorted(answers.items()):
            print("%s %s %s" % (response["status"], response.get("protocol"), url))
        for path in SUBRESOURCES:
            with self.subTest(path):
                response = answers.get(ORIGIN + path)
                self.assertIsNotNone(response, "never loaded; loaded: %s" % sorted(answers))
                self.assertEqual(response["status"], 200)
                self.assertEqual(response.get("protocol"), self.expected_protocol)
        self.assertEqual(self.events("Network.loadingFailed"), [])

    def test_every_link_and_the_icon_answer_ok(self):
        self.assertEqual(len(self.link_statuses), len(EXPECTED_FACTS["links"]) + 1, "the links and the icon")
        for url, status in self.link_statuses:
            with self.subTest(url):
                self.assertEqual(status, 200)

    def test_console_has_no_errors(self):
        errors = [e for e in self.events("Runtime.consoleAPICalled") if e["type"] == "error"]
        errors += self.events("Runtime.exceptionThrown")
        errors += [e for e in self.events("Log.entryAdded") if e["entry"]["level"] == "error"]
        self.assertEqual(errors, [])


if __name__ == "__main__":
    unittest.main()
