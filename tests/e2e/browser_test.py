"""End-to-end test of the demo site in headless Chromium and headless Firefox,
each trusting the server's certificate through an NSS database: the rendered
values in the page's DOM, every resource and link answering 200, a quiet
console, and the protocol each resource came over. Both browsers face the same
checks; only the way of driving them differs (Chromium's DevTools protocol
over a pipe, Firefox's WebDriver BiDi)."""
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import devtools_pipe  # noqa: E402
import pageserver_harness as h  # noqa: E402
import webdriver_bidi  # noqa: E402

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


def serve_demo(test_class):
    """Starts pageserver on the demo site for the class; returns the certificate's path."""
    with open(os.path.join(DEMO_DIR, "templates/main.html")) as f:
        test_class.workdir = h.WorkDir(template=f.read())
    test_class.addClassCleanup(test_class.workdir.remove)
    shutil.copytree(os.path.join(DEMO_DIR, "resource"), os.path.join(test_class.workdir.path, "resource"))
    test_class.server = h.Server(test_class.workdir).wait_listening()
    test_class.addClassCleanup(test_class.server.stop)
    test_class.expected_protocol = negotiated_protocol()
    return os.path.join(test_class.workdir.path, "certs/localhost.cert")


class DemoPageChecks:
    """The checks of the demo page, over what a browser class recorded:
    facts (PAGE_FACTS_SCRIPT's value), link_statuses (LINK_STATUS_SCRIPT's),
    responses ({url: (status, protocol)}), load_failures and console_errors."""
    maxDiff = None

    def test_dom_holds_the_rendered_values(self):
        self.assertEqual(self.facts, EXPECTED_FACTS)

    def test_page_and_its_resources_load_with_the_negotiated_protocol(self):
        # Recorded in the test's output: which protocol each resource used.
        for url, (status, protocol) in sorted(self.responses.items()):
            if url.startswith(ORIGIN):
                print("%s %s %s %s" % (type(self).__name__, status, protocol, url))
        for path in SUBRESOURCES:
            with self.subTest(path):
                response = self.responses.get(ORIGIN + path)
                self.assertIsNotNone(response, "never loaded; loaded: %s" % sorted(self.responses))
                self.assertEqual(response, (200, self.expected_protocol))
        self.assertEqual(self.load_failures, [])

    def test_every_link_and_the_icon_answer_ok(self):
        self.assertEqual(len(self.link_statuses), len(EXPECTED_FACTS["links"]) + 1, "the links and the icon")
        for url, status in self.link_statuses:
            with self.subTest(url):
                self.assertEqual(status, 200)

    def test_console_has_no_errors(self):
        self.assertEqual(self.console_errors, [])


class DemoPageInChromium(DemoPageChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        certificate = serve_demo(cls)
        cls.browser = devtools_pipe.Browser(certificate)
        cls.addClassCleanup(cls.browser.close)
        page = cls.browser.open_page()
        for domain in ("Page", "Network", "Runtime", "Log"):
            cls.browser.call(domain + ".enable", page)
        cls.browser.call("Page.navigate", page, url=ORIGIN + "/")
        cls.browser.wait_event("Page.loadEventFired", page)
        cls.facts = cls.evaluate(page, PAGE_FACTS_SCRIPT)
        cls.link_statuses = cls.evaluate(page, LINK_STATUS_SCRIPT)
        cls.browser.drain(quiet_seconds=1.0)
        page_events = [e for e in cls.browser.events if e.get("sessionId") == page]

        def events(method):
            return [e["params"] for e in page_events if e.get("method") == method]

        cls.responses = {r["response"]["url"]: (r["response"]["status"], r["response"].get("protocol"))
                         for r in events("Network.responseReceived")}
        cls.load_failures = events("Network.loadingFailed")
        cls.console_errors = [e for e in events("Runtime.consoleAPICalled") if e["type"] == "error"]
        cls.console_errors += events("Runtime.exceptionThrown")
        cls.console_errors += [e for e in events("Log.entryAdded") if e["entry"]["level"] == "error"]

    @classmethod
    def evaluate(cls, page, expression):
        result = cls.browser.call("Runtime.evaluate", page, expression=expression,
                                  returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise AssertionError("script failed: %s" % result["exceptionDetails"])
        return result["result"]["value"]


class DemoPageInFirefox(DemoPageChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        certificate = serve_demo(cls)
        cls.browser = webdriver_bidi.Browser(certificate)
        cls.addClassCleanup(cls.browser.close)
        cls.browser.call("session.subscribe",
                         events=["network.responseCompleted", "network.fetchError", "log.entryAdded"])
        context = cls.browser.call("browsingContext.getTree")["contexts"][0]["context"]
        cls.browser.call("browsingContext.navigate", context=context, url=ORIGIN + "/", wait="complete")
        cls.facts = cls.evaluate(context, PAGE_FACTS_SCRIPT)
        cls.link_statuses = cls.evaluate(context, LINK_STATUS_SCRIPT)
        cls.browser.drain(quiet_seconds=1.0)

        def events(method):
            return [e["params"] for e in cls.browser.events
                    if e["method"] == method and e["params"].get("context", context) == context]

        cls.responses = {r["response"]["url"]: (r["response"]["status"], r["response"].get("protocol"))
                         for r in events("network.responseCompleted")}
        cls.load_failures = events("network.fetchError")
        cls.console_errors = [e for e in events("log.entryAdded") if e.get("level") == "error"]

    @classmethod
    def evaluate(cls, context, expression):
        """The expression's value, carried as JSON text (BiDi's own value form is typed)."""
        result = cls.browser.call("script.evaluate", expression="Promise.resolve(%s).then(JSON.stringify)" % expression,
                                  target={"context": context}, awaitPromise=True)
        if result.get("type") != "success":
            raise AssertionError("script failed: %s" % result.get("exceptionDetails"))
        return json.loads(result["result"]["value"])


if __name__ == "__main__":
    unittest.main()
