#!/usr/bin/env python3
"""The links of the built page: each names a file the page's folder serves
or a download the release makes, under the name the release gives it; the
notice for a browser without WebHID links only to downloads; the one-file
page carries the udev rule itself, under the rule's own name and bytes.

Usage: page_links.py PAGE_DIR ONE_FILE_PAGE RULE_FILE DOWNLOAD_NAME...
"""
import base64
import html.parser
import os
import sys
import urllib.parse


class Links(html.parser.HTMLParser):
    """Each <a>'s attributes, with the ids of the sections around it."""

    def __init__(self):
        super().__init__()
        self.links = []
        self._open = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "a":
            self.links.append({**attrs, "within": [i for _, i in self._open if i]})
        if tag not in ("br", "img", "meta", "link", "input", "hr", "wbr", "source"):
            self._open.append((tag, attrs.get("id")))

    def handle_endtag(self, tag):
        if any(open_tag == tag for open_tag, _ in self._open):
            while self._open.pop()[0] != tag:
                pass


def links_of(path):
    parser = Links()
    with open(path, encoding="utf-8") as f:
        parser.feed(f.read())
    return parser.links


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    page_dir, one_file, rule_file, *downloads = sys.argv[1:]
    failures = []
    served = set(os.listdir(page_dir))

    for link in links_of(os.path.join(page_dir, "index.html")):
        href = link.get("href", "")
        if urllib.parse.urlsplit(href).scheme:
            failures.append(f"index.html links to {href}, outside the page's folder")
            continue
        name = urllib.parse.unquote(href)
        if "unsupported" in link["within"] and name not in downloads:
            failures.append(f"the no-WebHID notice links to {name!r}, which is no download of the release "
                            f"({', '.join(downloads)})")
        elif name not in served and name not in downloads:
            failures.append(f"index.html links to {name!r}: neither a file of the page nor a download")

    with open(rule_file, "rb") as f:
        rule = f.read()
    rule_name = os.path.basename(rule_file)
    carried = False
    for link in links_of(one_file):
        href = link.get("href", "")
        if href.startswith("data:"):
            data = base64.b64decode(href.split(",", 1)[1]) if ";base64," in href else b""
            if link.get("download") != rule_name or data != rule:
                failures.append(f"the one-file page's data link is saved as {link.get('download')!r} "
                                f"({len(data)} bytes), not as the rule {rule_name} ({len(rule)} bytes)")
            carried = True
        elif urllib.parse.urlsplit(href).scheme:
            failures.append(f"the one-file page links to {href}")
        elif urllib.parse.unquote(href) not in downloads:
            failures.append(f"the one-file page links to {href!r}, which it does not carry and is no download")
    if not carried:
        failures.append(f"the one-file page does not carry the rule {rule_name}")

    for failure in failures:
        print("FAIL: " + failure)
    if failures:
        return 1
    print(f"every link of the page names a file it serves or one of {', '.join(downloads)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
