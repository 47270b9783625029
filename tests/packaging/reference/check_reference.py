#!/usr/bin/env python3
"""The installed API reference, as a reader's browser shows it: headless Chromium renders the main
page, the topic pages and the examples; their text is looked for in the rendered DOM, and every
link of every page reached (to the reference's own pages and anchors, and to the installed docs
beside it) must lead to a file and anchor that exist.

    check_reference.py DOC_DIR HEADER      DOC_DIR: share/doc/kestrel of an installed tree

Chromium is the one on PATH (Debian's package chromium), or the program that KESTREL_CHROMIUM
names.
"""
import concurrent.futures
import html.parser
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

# Topic pages in the order an application calls them, each with the functions it describes.
GROUPS = [
    ("Sessions", ["CabledPcie_OpenSession", "CabledPcie_CloseSession"]),
    ("Devices", ["CabledPcie_GetDevices", "CabledPcie_OpenDeviceByPciLocation",
                 "CabledPcie_OpenDeviceByDeviceIdentifier", "CabledPcie_CloseDevice"]),
    ("Attributes", ["CabledPcie_GetAttributeUTF8", "CabledPcie_GetAttributeU32", "CabledPcie_SetAttributeUTF8",
                    "CabledPcie_SetAttributeU32"]),
    ("Firmware", ["CabledPcie_LoadFirmwareImage", "CabledPcie_ApplyFirmware"]),
    ("Status codes", ["kestrelStatusName", "kestrelStatusText", "KESTREL_E_NO_SESSION", "KESTREL_E_BUSY"]),
    ("Version", ["KESTREL_VERSION_MAJOR", "KESTREL_VERSION_STRING"]),
]
# What the main page must show a reader, as rendered.
MAIN_PAGE_TEXT = [
    "Quick start", "Sessions and devices", "The size protocol", "With no device present",
    "also when the driver fails", "Status codes", "Thread safety", "Unloading",
    # the listing example, included from examples/
    "CabledPcie_GetDevices(session, NULL, &count);",
]
EXAMPLES = ["list_devices.c", "firmware_update.c"]

failures = []


def fail(message):
    failures.append(message)
    print("check_reference: " + message, file=sys.stderr)


def chromium_program():
    given = os.environ.get("KESTREL_CHROMIUM")
    found = given or shutil.which("chromium") or shutil.which("chromium-browser")
    if not found:
        sys.exit("check_reference: chromium is not installed (run scripts/install-deps, or set KESTREL_CHROMIUM)")
    return found


CHROMIUM = chromium_program()


def render(page):
    """The DOM of page (a path) after Chromium has loaded it and run its scripts."""
    with tempfile.TemporaryDirectory(prefix="kestrel-chromium-") as profile:
        command = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--user-data-dir=" + profile, "--virtual-time-budget=2000", "--dump-dom", page.as_uri()]
        # Chromium's sandbox cannot start as root; users are not root, and keep it.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            command.insert(1, "--no-sandbox")
        for attempt in (1, 2):
            try:
                done = subprocess.run(command, capture_output=True, text=True, timeout=60)
            except subprocess.TimeoutExpired:
                done = None
            if done is not None and done.returncode == 0 and "<body" in done.stdout:
                return done.stdout
        sys.exit("check_reference: chromium did not render %s%s" % (page, (": " + done.stderr[-2000:]) if done else
                                                                      " within 60 s"))


class Page(html.parser.HTMLParser):
    """A rendered page: its visible text, its links and its anchors."""

    def __init__(self, dom):
        super().__init__()
        self.text, self.links, self.anchors, self._skip = [], [], set(), 0
        self.feed(dom)
        self.text = re.sub(r"\s+", " ", "".join(self.text))

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        for key in ("id", "name"):
            if attrs.get(key):
                self.anchors.add(attrs[key])
        if tag == "a" and attrs.get("href"):
            self.links.append(attrs["href"])
        if tag in ("script", "style"):
            self._skip += 1

    def handle_endtag(self, tag):
        if tag in ("script", "style") and self._skip:
            self._skip -= 1

    def handle_data(self, data):
        if not self._skip:
            self.text.append(data)


def anchors_of(path, rendered):
    if path in rendered:
        return rendered[path].anchors
    return Page(path.read_text(encoding="utf-8", errors="replace")).anchors


def main():
    docs = pathlib.Path(sys.argv[1]).resolve()
    header = pathlib.Path(sys.argv[2]).read_text(encoding="utf-8")
    html_dir = docs / "html"
    index = html_dir / "index.html"
    if not index.is_file():
        sys.exit("check_reference: no %s" % index)

    # The pages a reader reaches first: the main page, the topics and their pages, the examples.
    modules = html_dir / "modules.html"
    examples = html_dir / "examples.html"
    first = [index, modules, examples]
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        rendered = dict(zip(first, pool.map(lambda p: Page(render(p)), first)))
    main_page = rendered[index]
    for text in MAIN_PAGE_TEXT:
        if text not in main_page.text:
            fail("the main page does not show %r" % text)
    # Every status code of the header is in the main page's one table.
    for name in sorted(set(re.findall(r"#define (KESTREL_[EW]_[A-Z_]+)", header))):
        if not re.search(r"-?\d+ %s " % name, main_page.text):
            fail("the main page's table of status codes lacks %s" % name)

    # The topics, in the order an application calls them, each a page of its own.
    titles = [title for title, _ in GROUPS]
    found = [t for t in re.findall("|".join(re.escape(t) for t in titles), rendered[modules].text) if t in titles]
    order = list(dict.fromkeys(found))
    if order != titles:
        fail("the topics are listed as %s, not %s" % (order, titles))
    group_pages = {}
    for link in Page(modules.read_text(encoding="utf-8")).links:
        if link.startswith("group__"):
            group_pages.setdefault(html_dir / link.split("#")[0], None)
    example_pages = [html_dir / l.split("#")[0] for l in rendered[examples].links if l.endswith("-example.html")]
    later = list(group_pages) + list(dict.fromkeys(example_pages)) + [html_dir / "kestrel_8h.html"]
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        rendered.update(zip(later, pool.map(lambda p: Page(render(p)), later)))
    by_title = {}
    for path in group_pages:
        title = rendered[path].text
        for t in titles:
            if re.search(r"\b%s\b" % re.escape(t), title[:400]):
                by_title.setdefault(t, path)
    for title, names in GROUPS:
        path = by_title.get(title)
        if path is None:
            fail("no topic page titled %r" % title)
            continue
        for name in names:
            if name not in rendered[path].text:
                fail("the topic page %s does not show %s" % (path.name, name))
    for example in EXAMPLES:
        pages = [p for p in example_pages if rendered[p].text.find(example) >= 0]
        if not pages:
            fail("no example page for %s" % example)
        elif "CabledPcie_OpenSession" not in rendered[pages[0]].text:
            fail("the example page of %s shows no code" % example)

    # No broken link on any page reached: each leads to a file that exists, and to its anchor.
    checked = 0
    for path, page in rendered.items():
        for link in page.links:
            parts = urllib.parse.urlsplit(link)
            if parts.scheme in ("http", "https", "mailto", "javascript"):
                continue
            if parts.scheme == "file":
                target = pathlib.Path(urllib.parse.unquote(parts.path))
            elif parts.path:
                target = (path.parent / urllib.parse.unquote(parts.path)).resolve()
            else:
                target = path
            checked += 1
            if not target.exists():
                fail("%s links to %s, which does not exist" % (path.name, link))
            elif parts.fragment and target.suffix == ".html" and \
                    parts.fragment not in anchors_of(target, rendered):
                fail("%s links to %s, which has no anchor %s" % (path.name, link, parts.fragment))
    if not failures:
        print("check_reference: main page, %d topic pages and %d examples rendered by Chromium; %d links of "
              "%d pages lead where they say" % (len(GROUPS), len(EXAMPLES), checked, len(rendered)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
