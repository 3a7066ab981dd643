#!/usr/bin/python3
"""The web console in a real browser: headless Chromium driven through its WebDriver, against the
real binary on loopback with a real tvl.db in a data directory of the test's own. Radios are UDP
sockets of the test, on loopback addresses of their own, writing their datagrams byte by byte
here rather than with the service's codec, so a codec fault shows.

With TAVELLE_SCREENSHOTS=1 the test also saves the overview and the radios page, at 1280x800,
as docs/images/console-overview.png and docs/images/console-radios.png.
"""

import json
import os
import socket
import sqlite3
import subprocess
import tempfile
import time
import unittest
from urllib.parse import parse_qsl, urlsplit

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

BINARY = os.environ["TAVELLE_BINARY"]
SOURCE_DIR = os.environ["TAVELLE_SOURCE_DIR"]
STATES = ["Deregistered", "Lost", "Unconfirmed", "Registered"]  # as tvl.db numbers them
PAGES = ["/", "/radios", "/applications", "/log"]


def free_port():
    """A port free for both UDP and TCP on 127.0.0.1, as the service binds both."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
            tcp.bind(("127.0.0.1", 0))
            port = tcp.getsockname()[1]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            try:
                udp.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port


def header(version, esn, opcode, length):
    return b"TVLS" + bytes([version]) + esn + bytes([opcode]) + length.to_bytes(2, "little")


def extended_registration(esn, suid, services, secondary=False):
    """Version 2, or 3 for a secondary registration, which only version 3 can make."""
    payload = suid + bytes([secondary, len(services)]) + bytes(services)
    return header(3 if secondary else 2, esn, 5, len(payload)) + payload


def deregistration(esn):
    return header(2, esn, 3, 0)


def suid_bytes(wacn, system, unit):
    return bytes.fromhex(f"{wacn:05x}{system:03x}{unit:06x}")


class Radio:
    """One radio: a UDP socket on its own loopback address."""

    def __init__(self, address, service_port, esn, suid, own_port=0):
        self.service_port = service_port
        self.esn = esn
        self.suid = suid
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((address, own_port))

    def send(self, datagram):
        self.socket.sendto(datagram, ("127.0.0.1", self.service_port))

    def receive(self, timeout=5.0):
        self.socket.settimeout(timeout)
        try:
            return self.socket.recv(512)
        except socket.timeout:
            return b""

    def register(self):
        """Registers and returns the service's acknowledgement."""
        self.send(extended_registration(self.esn, self.suid, [1, 3]))
        return self.receive()

    def close(self):
        self.socket.close()


class ConsoleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory(prefix="tst_consolepages.")
        cls.root = cls.directory.name
        cls.data = os.path.join(cls.root, "Kestrane", "Tavelle")
        os.makedirs(cls.data)
        cls.radio_port = free_port()
        cls.console_port = free_port()
        # Probes are paced an hour apart: the one probe the test asks for goes out at once, as
        # the first of the service's life, and no other radio is probed behind the test's back.
        with open(os.path.join(cls.data, "tvl.cfg"), "w") as config:
            config.write(f"radioRegistrationPort={cls.radio_port}\n"
                         f"applicationPort={free_port()}\n"
                         "radioAddress=127.0.0.1\napplicationAddress=127.0.0.1\n"
                         f"consolePort={cls.console_port}\nconsoleAddress=127.0.0.1\n"
                         "minimumDiscoveryPeriod=3600\n")
        cls.environment = dict(os.environ, TAVELLE_DATA_ROOT=cls.root)
        for name in ("NOTIFY_SOCKET", "JOURNAL_STREAM", "WATCHDOG_USEC", "WATCHDOG_PID"):
            cls.environment.pop(name, None)
        cls.errors = open(os.path.join(cls.root, "stderr"), "wb")
        cls.service = subprocess.Popen([BINARY, "-e"], env=cls.environment,
                                       stdout=subprocess.DEVNULL, stderr=cls.errors)
        cls.driver = None
        cls.radios = []
        try:
            cls.wait_for_console()
            cls.token = cls.command("--console-token").strip()
            cls.make_fleet()
            cls.driver = cls.start_browser()
            cls.log_in(cls.token)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.driver is not None:
            cls.driver.quit()
        for radio in cls.radios:
            radio.close()
        ended = cls.service.poll() is not None
        if not ended:
            cls.service.terminate()
            try:
                cls.service.wait(20)
            except subprocess.TimeoutExpired:
                cls.service.kill()
                cls.service.wait()
        cls.errors.close()
        # A service that ended by itself, or not cleanly when asked (a sanitizer's report
        # included), fails the run with what it wrote.
        exit_code, log = cls.service.returncode, cls.service_log()
        cls.directory.cleanup()
        if ended or exit_code != 0:
            raise RuntimeError(f"the service ended with {exit_code}: {log[-4000:]}")

    # The service, the fleet and the browser.

    @classmethod
    def wait_for_console(cls):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if cls.service.poll() is not None:
                raise RuntimeError("the service ended at its start: " + cls.service_log())
            try:
                socket.create_connection(("127.0.0.1", cls.console_port), 0.5).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("the console did not listen: " + cls.service_log())

    @classmethod
    def service_log(cls):
        with open(os.path.join(cls.root, "stderr"), errors="replace") as log:
            return log.read()

    @classmethod
    def command(cls, *arguments):
        return subprocess.run([BINARY, *arguments], env=cls.environment, check=True,
                              capture_output=True, text=True, timeout=30).stdout

    @classmethod
    def make_fleet(cls):
        """Forty radios in two ESN ranges, two SUID systems and two address blocks, one in five
        deregistered again; and the probe radio, on the service's port, where probes go."""
        for number in range(40):
            esn = bytes.fromhex(("a1" if number < 20 else "b2") + f"0000{number:010x}")
            suid = (suid_bytes(0xBEE00, 0x123, number + 1) if number % 2 == 0
                    else suid_bytes(0x12345, 0x678, number + 1))
            address = f"127.0.1.{number + 1}" if number < 20 else f"127.0.2.{number - 19}"
            cls.radios.append(Radio(address, cls.radio_port, esn, suid))
        cls.probe_radio = Radio("127.0.0.50", cls.radio_port, bytes.fromhex("c300000000000050"),
                                suid_bytes(0xCAFE1, 0x001, 0x50), own_port=cls.radio_port)
        cls.radios.append(cls.probe_radio)
        for radio in cls.radios:
            if len(radio.register()) != 17:
                raise RuntimeError("a registration was not acknowledged: " + cls.service_log())
        # A deregistered primary registration leaves the registry and tvl.db alike.
        for radio in cls.radios[:40:5]:
            radio.send(deregistration(radio.esn))
        cls.wait_for_database(lambda db: db.execute(
            "SELECT COUNT(*) FROM subscribers").fetchone()[0] == len(cls.radios) - 8)

    @classmethod
    def database(cls):
        return sqlite3.connect(f"file:{os.path.join(cls.data, 'tvl.db')}?mode=ro", uri=True)

    @classmethod
    def wait_for_database(cls, condition, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            with cls.database() as db:
                if condition(db):
                    return
            if time.monotonic() > deadline:
                raise RuntimeError("tvl.db did not get the registrations")
            time.sleep(0.1)

    @classmethod
    def start_browser(cls):
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless=new", "--window-size=1280,800", "--no-sandbox",
                         "--disable-dev-shm-usage", "--no-first-run", "--disable-extensions",
                         f"--user-data-dir={os.path.join(cls.root, 'chromium')}"):
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)

    @classmethod
    def url(cls, path):
        return f"http://127.0.0.1:{cls.console_port}{path}"

    @classmethod
    def log_in(cls, token, page="/login"):
        """Logs in through the form of the login page, by default the bare one; page may be the
        one the service sent the browser to, with where to go next."""
        if page:
            cls.driver.get(cls.url(page))
        field = cls.driver.find_element(By.ID, "token")
        field.clear()
        field.send_keys(token, Keys.ENTER)

    # Helpers of the cases.

    def wait(self, condition, timeout=5.0, message=""):
        return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(condition, message)

    def open(self, path):
        self.driver.get(self.url(path))
        self.wait(lambda d: d.execute_script("return document.readyState") == "complete")

    def shown_esns(self):
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#rows tr[data-esn]')]"
            ".map(row => row.dataset.esn);")

    def row_state(self, esn):
        return self.driver.execute_script(
            "const row = document.querySelector(`#rows tr[data-esn='${arguments[0]}']`);"
            "return row ? row.cells[3].textContent : null;", esn)

    def database_esns(self, where="1", parameters=(), limit=-1, offset=0):
        with self.database() as db:
            return [row[0].lower() for row in db.execute(
                f"SELECT hex(esn) FROM subscribers WHERE {where} ORDER BY esn LIMIT ? OFFSET ?",
                (*parameters, limit, offset))]

    def history_kinds(self):
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#history tr')].map(row => row.cells[1]"
            " ? row.cells[1].textContent : '');")

    def log_rows(self):
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#records tr')]"
            ".map(row => [row.cells[1].textContent, row.cells[2].textContent]);")

    def fetch_status(self, path, body, headers):
        """The status of a POST the page's own session makes, with the headers given."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch(arguments[0], {method: 'POST', headers: arguments[2],"
            " body: JSON.stringify(arguments[1])}).then(r => done(r.status), e => done(-1));",
            path, body, headers)

    def csrf(self):
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch('/api/session').then(r => r.json()).then(b => done(b.csrf));")

    def browser_problems(self):
        """The browser's console records since the last call that are errors or that tell of a
        request the page's policy blocked."""
        return [entry for entry in self.driver.get_log("browser")
                if entry["level"] == "SEVERE" or "Content Security Policy" in entry["message"]
                or "Refused to" in entry["message"]]

    # The cases.

    def test_login_shows_the_counts_of_the_status_report(self):
        self.driver.delete_all_cookies()
        self.addCleanup(self.log_in, self.token)
        self.open("/radios")
        self.wait(lambda d: "/login" in d.current_url, message="no login page without a session")
        self.log_in("0" * 32, page=None)
        alert = self.wait(lambda d: d.find_element(By.CSS_SELECTOR, "#status[role=alert]"))
        self.wait(lambda d: "wrong token" in alert.text, message="no refusal shown")
        self.assertIn("/login", self.driver.current_url)
        self.driver.get_log("browser")  # the refused login's 401 is logged by the browser

        self.log_in(self.token, page=None)
        self.wait(lambda d: d.current_url.endswith("/radios"), message="not sent back to the page")
        self.open("/")
        status = json.loads(self.command("--status", "--json"))
        expected = {"count-" + state: status["radios"][state.lower()] for state in STATES}
        expected.update(radios=status["radios"]["total"],
                        secondaries=status["secondaryRegistrations"],
                        applications=status["applicationsConnected"])
        for field, value in expected.items():
            self.wait(lambda d: d.find_element(By.ID, field).text == str(value),
                      message=f"{field} differs from --status --json")

    def test_a_registration_shows_in_the_table_without_a_reload(self):
        self.open("/radios")
        self.wait_for_rows(self.database_esns(limit=50))
        self.driver.execute_script("window.notReloaded = true;")
        esn = bytes.fromhex("d400000000000060")
        suid = suid_bytes(0xD4D4D, 0x444, 0x60)
        # One radio with a primary and a secondary registration: a deregistration of the primary
        # leaves the record, Deregistered, in the registry (a radio without any registration
        # left is no radio the table could show).
        primary = Radio("127.0.0.60", self.radio_port, esn, suid)
        secondary = Radio("127.0.0.61", self.radio_port, esn, suid)
        try:
            self.assertEqual(len(primary.register()), 17)
            self.wait(lambda d: self.row_state(esn.hex()) == "Registered", timeout=1.0,
                      message="the new radio did not show within a second")
            secondary.send(extended_registration(esn, suid, [2], secondary=True))
            self.assertEqual(len(secondary.receive()), 17)
            primary.send(deregistration(esn))
            self.wait(lambda d: self.row_state(esn.hex()) == "Deregistered", timeout=1.0,
                      message="the deregistration did not show within a second")
            self.assertIn("changed", self.driver.find_element(
                By.CSS_SELECTOR, f"tr[data-esn='{esn.hex()}']").get_attribute("class"))
            # Its secondary deregistered too, the radio leaves the registry and the table.
            secondary.send(deregistration(esn))
            self.wait(lambda d: self.row_state(esn.hex()) is None, timeout=3.0,
                      message="the radio stayed in the table")
            self.assertTrue(self.driver.execute_script("return window.notReloaded === true;"))
        finally:
            primary.close()
            secondary.close()

    def test_a_radio_that_leaves_shows_deregistered_in_place(self):
        self.open("/radios")
        self.wait_for_rows(self.database_esns(limit=50))
        self.driver.execute_script("window.notReloaded = true;")
        esn = bytes.fromhex("d400000000000062")
        radio = Radio("127.0.0.62", self.radio_port, esn, suid_bytes(0xD4D4D, 0x444, 0x62))
        try:
            self.assertEqual(len(radio.register()), 17)
            self.wait(lambda d: self.row_state(esn.hex()) == "Registered", timeout=1.0,
                      message="the new radio did not show within a second")
            # Every state the row takes, however briefly: the page asks for its rows again as
            # soon as the counts move, and the radio is in no answer once it has left.
            self.driver.execute_script(
                "window.seenStates = [];"
                "new MutationObserver(() => {"
                "  const row = document.querySelector(`#rows tr[data-esn='${arguments[0]}']`);"
                "  window.seenStates.push(row ? row.cells[3].textContent : null);"
                "}).observe(document.getElementById('rows'),"
                "           {childList: true, subtree: true, characterData: true});", esn.hex())
            # Its one registration gone, the radio leaves the registry: the row says so in
            # place first, then goes with the next query.
            radio.send(deregistration(esn))
            self.wait(lambda d: "Deregistered" in d.execute_script("return window.seenStates;"),
                      timeout=1.0, message="the row was never shown Deregistered")
            self.wait(lambda d: self.row_state(esn.hex()) is None, timeout=3.0,
                      message="the radio stayed in the table")
            seen = self.driver.execute_script("return window.seenStates;")
            self.assertLess(seen.index("Deregistered"), seen.index(None), seen)
            self.assertTrue(self.driver.execute_script("return window.notReloaded === true;"))
        finally:
            radio.close()

    def test_queries_give_the_radios_of_the_database(self):
        cases = [
            ("ESN prefix", {"esn": "b2"}, "hex(esn) LIKE 'B2%'", ()),
            ("long ESN prefix", {"esn": "A10000000000000"}, "hex(esn) LIKE 'A10000000000000%'",
             ()),
            ("whole ESN", {"esn": "a100000000000003"}, "hex(esn) = 'A100000000000003'", ()),
            ("SUID", {"wacn": "12345", "system": "678", "unit": "00000a"},
             "hex(suid) = '1234567800000A'", ()),
            ("WACN and system", {"wacn": "bee00", "system": "123"},
             "hex(suid) LIKE 'BEE00123%'", ()),
            ("CIDR", {"address": "127.0.2.0/24"}, "ip_address BETWEEN ? AND ?",
             (0x7F000200, 0x7F0002FF)),
            ("narrow CIDR", {"address": "127.0.1.0/28"}, "ip_address BETWEEN ? AND ?",
             (0x7F000100, 0x7F00010F)),
            ("one address", {"address": "127.0.0.50"}, "ip_address = ?", (0x7F000032,)),
            ("state", {"state": "Deregistered"}, "availability = 0", ()),
            ("state and prefix", {"state": "Registered", "esn": "a1"},
             "availability = 3 AND hex(esn) LIKE 'A1%'", ()),
            ("nothing matches", {"esn": "ff"}, "0", ()),
        ]
        for name, fields, where, parameters in cases:
            with self.subTest(name):
                self.open("/radios")
                for field in ("esn", "wacn", "system", "unit", "address"):
                    element = self.driver.find_element(By.ID, field)
                    element.clear()
                    element.send_keys(fields.get(field, ""))
                Select(self.driver.find_element(By.ID, "state")).select_by_value(
                    fields.get("state", ""))
                self.driver.find_element(By.CSS_SELECTOR, "#query button[type=submit]").click()
                expected = self.database_esns(where, parameters)
                self.wait_for_rows(expected)
                # The URL holds the query: opened again, it shows the same radios.
                shared = self.driver.current_url
                self.assertEqual(dict(parse_qsl(urlsplit(shared).query)), fields)
                self.driver.get(shared)
                self.wait_for_rows(expected)

    def test_paging_walks_the_database_in_esn_order(self):
        self.open("/radios")
        Select(self.driver.find_element(By.ID, "limit")).select_by_value("25")
        self.driver.find_element(By.CSS_SELECTOR, "#query button[type=submit]").click()
        self.wait_for_rows(self.database_esns(limit=25))
        self.driver.find_element(By.ID, "next").click()
        self.wait_for_rows(self.database_esns(limit=25, offset=25))
        self.assertIn("offset=25", self.driver.current_url)
        self.assertFalse(self.driver.find_element(By.ID, "next").is_enabled())
        self.driver.find_element(By.ID, "previous").click()
        self.wait_for_rows(self.database_esns(limit=25))

    def test_a_heading_sorts_by_its_column(self):
        self.open("/radios")
        self.wait_for_rows(self.database_esns(limit=50))
        heading = self.driver.find_element(By.CSS_SELECTOR, "th[data-sort=address] button")
        # Ties of one address fall in ESN order, reversed with the rest.
        for order, sql in (("asc", "ip_address, esn"), ("desc", "ip_address DESC, esn DESC")):
            with self.subTest(order):
                heading.send_keys(Keys.ENTER)
                with self.database() as db:
                    expected = [row[0].lower() for row in db.execute(
                        f"SELECT hex(esn) FROM subscribers ORDER BY {sql} LIMIT 50")]
                self.wait_for_rows(expected)
                self.assertEqual(dict(parse_qsl(urlsplit(self.driver.current_url).query)),
                                 {"sort": "address", "order": order} if order == "desc"
                                 else {"sort": "address"})
                self.assertEqual(heading.find_element(By.XPATH, "..").get_attribute("aria-sort"),
                                 "ascending" if order == "asc" else "descending")

    def wait_for_rows(self, expected):
        # The first page of a run comes from a browser just started against a service that may
        # run under the sanitizers: its query and rows take longer than the others'.
        try:
            self.wait(lambda d: self.shown_esns() == expected, timeout=15.0)
        except TimeoutException:
            self.assertEqual(self.shown_esns(), expected)

    def test_probe_again_sends_a_discovery(self):
        esn = self.probe_radio.esn.hex()
        self.open("/radio?esn=" + esn)
        self.wait(lambda d: d.find_element(By.ID, "state").text == "Registered")

        # Without the session's CSRF token, or with another, the service refuses the action and
        # the radio stays as it was.
        for headers in ({"Content-Type": "application/json"},
                        {"Content-Type": "application/json", "X-CSRF-Token": "0" * 32}):
            with self.subTest(headers=headers):
                self.assertEqual(self.fetch_status("/api/radio/probe", {"esn": esn}, headers),
                                 403)
        self.assertEqual(self.probe_radio.receive(timeout=0.5), b"")
        self.assertEqual(self.database_esns("availability = 3 AND hex(esn) = ?",
                                            (esn.upper(),)), [esn])

        self.driver.find_element(By.ID, "probe").click()
        self.assertEqual(self.probe_radio.receive(), header(2, self.probe_radio.esn, 4, 0))
        self.wait(lambda d: d.find_element(By.ID, "state").text == "Unconfirmed")
        self.assertIn("Probe requested", self.driver.find_element(By.ID, "status").text)
        # The history, newest first, follows: the probe on top of the registration.
        self.wait(lambda d: ["probed", "registered"] == [
            kind for kind in self.history_kinds() if kind in ("probed", "registered")][:2],
            message=f"the history shows {self.history_kinds()}")

        # The radio answers as radios do, by registering again.
        self.assertEqual(len(self.probe_radio.register()), 17)
        self.wait(lambda d: d.find_element(By.ID, "state").text == "Registered")

    def test_log_follows_live_and_filters(self):
        self.open("/log")
        Select(self.driver.find_element(By.ID, "type")).select_by_value("Information")
        text = self.driver.find_element(By.ID, "text")
        text.send_keys("REGISTERED with address 127.0.0.70", Keys.ENTER)
        self.wait(lambda d: self.log_rows() == [], message="records that do not match shown")
        followed = Radio("127.0.0.70", self.radio_port, bytes.fromhex("e500000000000070"),
                         suid_bytes(0xE5E5E, 0x555, 0x70))
        other = Radio("127.0.0.71", self.radio_port, bytes.fromhex("e500000000000071"),
                      suid_bytes(0xE5E5E, 0x555, 0x71))
        try:
            self.assertEqual(len(other.register()), 17)
            self.assertEqual(len(followed.register()), 17)
            self.wait(lambda d: len(self.log_rows()) == 1, timeout=2.0,
                      message="the new record did not follow")
            kind, record = self.log_rows()[0]
            self.assertEqual(kind, "Information")
            self.assertIn("Radio E500000000000070", record)
            for radio in (followed, other):
                radio.send(deregistration(radio.esn))
        finally:
            followed.close()
            other.close()
        self.wait_for_database(lambda db: db.execute(
            "SELECT COUNT(*) FROM subscribers WHERE hex(esn) LIKE 'E5%'").fetchone()[0] == 0)

    def test_pause_and_resume_probing(self):
        self.open("/")
        for button, shown, state in (("pause", "Paused", "paused"), ("resume", "Running", "running")):
            with self.subTest(button):
                self.driver.find_element(By.ID, button).click()
                self.wait(lambda d: d.find_element(By.ID, "paused").text == shown)
                self.assertEqual(json.loads(self.command("--status", "--json"))["state"], state)

    def test_no_page_logs_an_error_or_a_blocked_request(self):
        self.driver.get_log("browser")
        for path in PAGES + ["/radio?esn=" + self.radios[1].esn.hex()]:
            with self.subTest(path):
                self.open(path)
                # The page's calls and its live stream answer after the load.
                self.wait(lambda d: d.execute_script(
                    "return performance.getEntriesByType('resource').length") > 0)
                time.sleep(1.0)
                self.assertEqual(self.browser_problems(), [])

    def test_every_control_is_reachable_by_tab_and_named(self):
        for path in PAGES + ["/radio?esn=" + self.radios[1].esn.hex(), "/login"]:
            with self.subTest(path):
                self.open(path)
                time.sleep(0.3)  # the navigation and the sort buttons are made by the script
                controls = self.driver.find_elements(
                    By.CSS_SELECTOR, "a[href], button:enabled, input, select")
                self.assertTrue(controls)
                for control in controls:
                    self.assertTrue(control.accessible_name.strip(),
                                    f"{control.get_attribute('outerHTML')} has no name")
                # Tab goes round the page and past its end back to the document; twice round
                # reaches every control whichever had the focus first.
                reached = set()
                focused = self.driver.find_element(By.TAG_NAME, "body")
                for _ in range(2 * len(controls) + 5):
                    focused.send_keys(Keys.TAB)
                    focused = self.driver.switch_to.active_element
                    if focused.tag_name == "body":
                        continue
                    self.assertNotEqual(focused.value_of_css_property("outline-style"), "none",
                                        f"{focused.get_attribute('outerHTML')} shows no focus")
                    reached.add(focused.id)
                missing = [c.get_attribute("outerHTML") for c in controls if c.id not in reached]
                self.assertEqual(missing, [])

    def test_screenshots(self):
        if os.environ.get("TAVELLE_SCREENSHOTS") != "1":
            self.skipTest("TAVELLE_SCREENSHOTS=1 saves the screenshots")
        images = os.path.join(SOURCE_DIR, "docs", "images")
        os.makedirs(images, exist_ok=True)
        # The page's own area at 1280x800, whatever the window around it takes.
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False})
        # A few seconds of the fleet registering again, for the charts to show something.
        for _ in range(5):
            for radio in self.radios[1:40:5] + self.radios[2:40:5]:
                self.assertEqual(len(radio.register()), 17)
            time.sleep(1.0)
        for path, name in (("/", "console-overview.png"), ("/radios", "console-radios.png")):
            self.open(path)
            time.sleep(1.5)
            self.assertTrue(self.driver.save_screenshot(os.path.join(images, name)))
        self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


if __name__ == "__main__":
    unittest.main(verbosity=2)
