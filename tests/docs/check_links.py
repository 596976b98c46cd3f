#!/usr/bin/env python3
"""check_links.py SOURCE_DIR: every relative link in the repository's
Markdown files leads somewhere.

Each link `[text](target)`, image `![alt](target)` or reference definition
`[name]: target` outside code, in every *.md file git tracks or would track
(every *.md below SOURCE_DIR outside build directories when it is no git
work tree), must name
a file or directory inside the repository, and its `#anchor`, if any, a
heading of the target Markdown file (or of the same file for `#anchor`
alone) as GitHub makes anchors of them: lowercase, spaces to '-',
punctuation dropped, '-1', '-2'... for repeated headings; an explicit
`<a name="...">` or `id="..."` counts too.  Links with a scheme (http:,
https:, mailto:) are not checked.  Prints one line per broken link and exits
with 1 when there is any.
"""
import os
import re
import subprocess
import sys
import urllib.parse

FENCE = re.compile(r"^ {0,3}(```|~~~)")
ATX = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$")
SETEXT = re.compile(r"^ {0,3}(=+|-+)[ \t]*$")
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*<?([^()\s>]*)>?(?:\s+(?:\"[^\"]*\"|'[^']*'))?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[(?!\^)[^\]]+\]:[ \t]*<?(\S+?)>?(?:[ \t]+.*)?$", re.M)
HTML_ANCHOR = re.compile(r"<a\s[^>]*\bname=\"([^\"]+)\"|\bid=\"([^\"]+)\"")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
CODE_SPAN = re.compile(r"(`+)(?:.|\n)*?(?<!`)\1(?!`)")


def blank(match):
    """The matched text with every character but line feeds made a space,
    so that offsets and line numbers stay as they were."""
    return re.sub(r"[^\n]", " ", match.group(0))


def without_fences(text):
    """The text with fenced code blocks made empty lines."""
    lines, fence = [], None
    for line in text.split("\n"):
        opening = FENCE.match(line)
        if fence is None and opening:
            fence = opening.group(1)
            lines.append("")
        elif fence is not None:
            if line.strip().startswith(fence):
                fence = None
            lines.append("")
        else:
            lines.append(line)
    return "\n".join(lines)


def prose(text):
    """The text with fenced code blocks and code spans blanked out."""
    return CODE_SPAN.sub(blank, without_fences(text))


def slug(heading):
    """GitHub's anchor for a heading's text."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # links: their text
    text = re.sub(r"<[^>]+>", "", text)                          # HTML tags
    text = text.replace("`", "").replace("*", "")
    text = re.sub(r"[^\w\- ]", "", text.strip().lower())
    return text.replace(" ", "-")


def anchors(text):
    """Every anchor a Markdown text offers."""
    found, seen = set(), {}
    lines = without_fences(text).split("\n")
    for i, line in enumerate(lines):
        heading = None
        atx = ATX.match(line)
        if atx:
            heading = atx.group(2)
        elif SETEXT.match(line) and i > 0 and lines[i - 1].strip() and not lines[i - 1].lstrip().startswith(("|", "-", "*", ">")):
            heading = lines[i - 1].strip()
        if heading is None:
            continue
        base = slug(heading)
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    for name, ident in HTML_ANCHOR.findall(text):
        found.add(name or ident)
    return found


def markdown_files(root):
    try:
        listed = subprocess.run(["git", "-C", root, "ls-files", "-z", "--cached", "--others",
                                 "--exclude-standard", "--", "*.md"],
                                capture_output=True, check=True).stdout.decode()
        return sorted({p for p in listed.split("\0") if p and os.path.isfile(os.path.join(root, p))})
    except (OSError, subprocess.CalledProcessError):
        found = []
        for dirpath, dirnames, filenames in os.walk(root):
            rel = os.path.relpath(dirpath, root)
            dirnames[:] = [d for d in dirnames if d != ".git" and not (rel == "." and d.startswith("build"))]
            found += [os.path.normpath(os.path.join(rel, f)) for f in filenames if f.endswith(".md")]
        return sorted(found)


def check(root):
    """Problems as (file, line, target, reason), for every Markdown file."""
    root = os.path.realpath(root)
    problems, cache = [], {}

    def read(path):
        if path not in cache:
            with open(path, encoding="utf-8") as f:
                cache[path] = f.read()
        return cache[path]

    for rel in markdown_files(root):
        source = os.path.join(root, rel)
        text = read(source)
        visible = prose(text)
        links = [(m.start(1), m.group(1)) for m in INLINE_LINK.finditer(visible)]
        links += [(m.start(1), m.group(1)) for m in REFERENCE.finditer(visible)]
        for offset, target in sorted(links):
            line = visible.count("\n", 0, offset) + 1

            def problem(reason):
                problems.append((rel, line, target, reason))

            if not target or SCHEME.match(target):
                continue
            path, _, anchor = target.partition("#")
            path = urllib.parse.unquote(path)
            if path.startswith("/"):
                resolved = os.path.normpath(os.path.join(root, path.lstrip("/")))
            elif path:
                resolved = os.path.normpath(os.path.join(os.path.dirname(source), path))
            else:
                resolved = source
            if os.path.commonpath([root, os.path.realpath(resolved)]) != root:
                problem("points outside the repository")
                continue
            if not os.path.exists(resolved):
                problem("no such file")
                continue
            if not anchor:
                continue
            if not resolved.endswith(".md"):
                if not re.fullmatch(r"L\d+(-L\d+)?", anchor):
                    problem("an anchor into a file that is not Markdown")
                continue
            if urllib.parse.unquote(anchor) not in anchors(read(resolved)):
                problem(f"no heading '#{anchor}' in {os.path.relpath(resolved, root)}")
    return problems


def main(argv):
    if len(argv) != 2:
        print("usage: check_links.py SOURCE_DIR", file=sys.stderr)
        return 2
    problems = check(argv[1])
    for rel, line, target, reason in problems:
        print(f"{rel}:{line}: ({target}): {reason}")
    if problems:
        print(f"{len(problems)} broken link(s)")
        return 1
    print("every relative link leads somewhere")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
