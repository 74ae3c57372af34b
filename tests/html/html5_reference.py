#!/usr/bin/python3
"""Differential check of page rewriting against html5lib, an independent HTML5 parser.

    html5_reference.py generate CORPUS     writes the generated inputs
    html5_reference.py compare CORPUS OUT  checks the rewritten outputs

A corpus file is a sequence of records "name\\n<length>\\n<bytes>"; the name starts with the
input's class ("rawtext/style-amp"). The rewriter writes OUT with the same names, each holding
the rewritten page. For each input, html5lib parses the original bytes and the rewritten bytes
as a browser would (UTF-8 from the Content-Type, scripting on); the rewritten tree, less the
inserted address-bar script and server switchers, must equal the original tree, and both must
be in the same document mode.
"""

import difflib
import sys

import html5lib

BOM = b"\xef\xbb\xbf"
SCRIPT_PREFIX = 'if ("URLSearchParams" in window)'
SWITCHER_TOGGLE_ID = "navBarMultiServerDropdown"


def read_records(path):
    records = []
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while at < len(data):
        end = data.index(b"\n", at)
        name = data[at:end].decode("utf-8")
        end2 = data.index(b"\n", end + 1)
        length = int(data[end + 1:end2])
        records.append((name, data[end2 + 1:end2 + 1 + length]))
        at = end2 + 1 + length
    return records


def write_records(path, records):
    with open(path, "wb") as f:
        for name, body in records:
            f.write(name.encode("utf-8") + b"\n" + str(len(body)).encode() + b"\n" + body)


# ---------------------------------------------------------------------------------------------
# Generated inputs, by class.

QUIRKS_PUBLIC_PREFIXES = [
    "+//Silmaril//dtd html Pro v0r11 19970101//",
    "-//AdvaSoft Ltd//DTD HTML 3.0 asWedit + extensions//",
    "-//AS//DTD HTML 3.0 asWedit + extensions//",
    "-//IETF//DTD HTML 2.0 Level 1//",
    "-//IETF//DTD HTML 2.0 Strict//",
    "-//IETF//DTD HTML 3.2 Final//",
    "-//IETF//DTD HTML//",
    "-//Metrius//DTD Metrius Presentational//",
    "-//Microsoft//DTD Internet Explorer 3.0 Tables//",
    "-//Netscape Comm. Corp.//DTD Strict HTML//",
    "-//O'Reilly and Associates//DTD HTML Extended Relaxed 1.0//",
    "-//SoftQuad Software//DTD HoTMetaL PRO 6.0::19990601::extensions to HTML 4.0//",
    "-//SQ//DTD HTML 2.0 HoTMetaL + extensions//",
    "-//Sun Microsystems Corp.//DTD HotJava Strict HTML//",
    "-//W3C//DTD HTML 3 1995-03-24//",
    "-//W3C//DTD HTML 3.2S Draft//",
    "-//W3C//DTD HTML 4.0 Frameset//",
    "-//W3C//DTD HTML 4.0 Transitional//",
    "-//W3C//DTD HTML Experimental 970421//",
    "-//W3C//DTD W3 HTML//",
    "-//W3O//DTD W3 HTML 3.0//",
    "-//WebTechs//DTD Mozilla HTML//",
]

# Bodies that show the document mode in the tree (a table closes an open p only outside quirks
# mode) or exercise the head.
MODE_PROBE = "<title>t</title><p>a<table><tr><td>b</td></tr></table>"


def doctype_inputs():
    out = []
    doctypes = [
        "<!DOCTYPE html>",
        "<!doctype HTML>",
        "<!DOCTYPE html SYSTEM \"about:legacy-compat\">",
        "<!DOCTYPE>",
        "<!DOCTYPE html PUBLIC>",
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">",
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">",
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
        "\"http://www.w3.org/TR/html4/loose.dtd\">",
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Frameset//EN\">",
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
        "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">",
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
        "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">",
        "<!DOCTYPE html PUBLIC \"-//W3O//DTD W3 HTML Strict 3.0//EN//\">",
        "<!DOCTYPE html PUBLIC \"-/W3C/DTD HTML 4.0 Transitional/EN\">",
        "<!DOCTYPE html PUBLIC \"HTML\">",
        "<!DOCTYPE html SYSTEM \"http://www.ibm.com/data/dtd/v11/ibmxhtml1-transitional.dtd\">",
        "<!DOCTYPE html PUBLIC 'x' 'y'>",
        "<!DOCTYPE html PUBLIC \"x\"'y'>",
        "<!DOCTYPE html PUBLIC \"x\" \"y\" junk>",
        "<!DOCTYPE html PUBLIC \"x>",
        "<!DOCTYPE html SYSTEM>",
        "<!DOCTYPE html SYSTEM \"s\">",
        "<!DOCTYPE html bogus>",
        "<!DOCTYPE svg>",
        "<!DOCTYPEhtml>",
        "<!DOCTYPE html",
    ]
    for i, d in enumerate(doctypes):
        out.append(("doctype/list-%d" % i, d + MODE_PROBE))
    for i, prefix in enumerate(QUIRKS_PUBLIC_PREFIXES):
        out.append(("doctype/quirks-prefix-%d" % i,
                    "<!DOCTYPE HTML PUBLIC \"%s\">%s" % (prefix + "EN", MODE_PROBE)))
    before = ["", "  \n", "<!-- c -->", "<!---->", "<!-->", "<?xml version=\"1.0\"?>", "x", "<p>",
              "</x>", "</>", "<!x>"]
    for i, b in enumerate(before):
        out.append(("doctype/before-%d" % i, b + "<!DOCTYPE html>" + MODE_PROBE))
        out.append(("doctype/before-transitional-%d" % i,
                    b + "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">" +
                    MODE_PROBE))
    out.append(("doctype/late", "<!DOCTYPE html><p>x<!DOCTYPE html PUBLIC \"x\"><table>"))
    out.append(("doctype/none", MODE_PROBE))
    return out


def bom_inputs():
    out = []
    pages = ["<!DOCTYPE html><html><head><title>x</title><meta charset=utf-8></head><body>b",
             "<!DOCTYPE html>" + MODE_PROBE, "<title>t</title>x", "", "<!-- c --><!DOCTYPE html>x",
             "\ufeff<p>second mark</p>"]
    for i, p in enumerate(pages):
        out.append(("bom/page-%d" % i, BOM + p.encode("utf-8")))
    return out


RAW_TEXT_TAGS = ["style", "script", "xmp", "iframe", "noembed", "noframes", "noscript", "title",
                 "textarea"]
RAW_TEXT_BODIES = [
    "&amp;", "&amp;</p>", "a</p>&lt;b", "</x>&copy;&#65;", "a</", "</style", "&amp;</styl",
    "<!--&amp;-->", "<!-- </p> -->&amp;", "x\x00y", "</p>\x00&amp;", "a<b>c</b>", "&amp;</ p>",
    "</%s" , "</%s x>&amp;", "&amp;</%sx>&amp;", "<script>&amp;</script>",
]


def rawtext_inputs():
    out = []
    for tag in RAW_TEXT_TAGS:
        for i, body in enumerate(RAW_TEXT_BODIES):
            if "%s" in body:
                body = body % tag
            for where, template in (("head", "<!DOCTYPE html><head><%s>%s</%s></head><p>z"),
                                    ("body", "<!DOCTYPE html><body><p>a<%s>%s</%s>b")):
                out.append(("rawtext/%s-%s-%d" % (tag, where, i), template % (tag, body, tag)))
    out.append(("rawtext/plaintext", "<!DOCTYPE html><p>a<plaintext>&amp;</p><b>"))
    return out


def noscript_inputs():
    bodies = ["<img src=p.gif>", "<link rel=stylesheet href=a.css>", "<style>p{}</style>",
              "<p>text</p>", "text &amp; more", "<!-- c -->", "</noscript><b>x", "<meta a=b>"]
    out = []
    for i, b in enumerate(bodies):
        out.append(("noscript/head-%d" % i, "<!DOCTYPE html><head><noscript>%s</noscript></head>"
                    "<body>x" % b))
        out.append(("noscript/body-%d" % i, "<!DOCTYPE html><body><noscript>%s</noscript>y" % b))
        out.append(("noscript/table-%d" % i, "<!DOCTYPE html><table><noscript>%s</noscript>" % b))
    return out


def charref_inputs():
    refs = ["&amp;", "&amp", "&AMP;", "&lt;", "&notit;", "&notin;", "&not", "&copy", "&#65;",
            "&#x41;", "&#0;", "&#x80;", "&#x9F;", "&#xD800;", "&#x110000;", "&#999999999999;",
            "&#;", "&#x;", "&;", "&unknown;", "&ampx", "&Aacute;", "&acE;", "&nbsp;&nbsp;",
            "&#10;", "&#13;", "&#x0c;"]
    out = []
    for i, r in enumerate(refs):
        out.append(("charref/text-%d" % i, "<!DOCTYPE html><p>%s</p>" % r))
        out.append(("charref/attr-%d" % i, "<!DOCTYPE html><a href=\"/x?a=1%sb=2\" "
                    "title=%s>x</a>" % (r, r)))
    out.append(("charref/attr-equals", "<!DOCTYPE html><a href=\"?a&copy=1&amp=2\">x</a>"))
    return out


def structure_inputs():
    cases = [
        "<b><i>x</b>y</i>z", "<a><p><a>x</a></p></a>", "<p><b><div>x</div></b>",
        "<table>text<tr><td>a</td></tr></table>", "<table><input type=hidden><input>",
        "<table><tr><td><b>x</table>y", "<table><caption>c<td>d", "<table><colgroup><col>x",
        "<select><option>a<option>b<optgroup><option>c</select>", "<select><b>x</b></select>",
        "<ul><li>a<li>b<ul><li>c</ul></ul>", "<dl><dt>a<dd>b<dt>c", "<form><form>x</form>",
        "<svg viewBox=\"0 0 1 1\"><foreignObject><p>x</p></foreignObject><path d=M0></svg>",
        "<svg><p>breaks out</svg>", "<math><mi>x</mi><annotation-xml encoding=text/html>"
        "<p>y</p></annotation-xml></math>", "<svg><![CDATA[a<b]]></svg>",
        "<template><tr><td>x</td></tr></template>", "<template><p>a</template>b",
        "<frameset><frame></frameset>", "<pre>\n\nx</pre>", "<pre>\nx</pre>",
        "<textarea>\nx</textarea>", "<listing>\nx</listing>", "a\r\nb\rc\n", "a\x00b",
        "<p id=a id=b class=c>x", "<p a='1' b=\"2\" c=3 d>x", "<br></br>", "</p>", "<image>",
        "<isindex>", "<h1><h2>x</h2></h1>", "<button><button>x", "<p><button><p>x",
        "<nobr>a<nobr>b", "<marquee><p>x</marquee>", "<object><p>x</object>y",
        "<!-- a -- b -->", "<!-- a --!>x", "<!--x", "<?php x ?>", "<div<p>x", "<p =a>x",
        "<a href='x'y>z</a>", "<td>cell", "<caption>x", "<head></head><p>x</p><meta a=b>",
        "</head><link rel=x>", "<body a=1><body b=2>x", "<html a=1><html b=2>",
        "<p>x</p></body></html><!-- after --> <p>y",
        "<table><tr><td>1<td>2<tr><td>3</table>",
        "<div><table><div>x</div></table></div>",
        "<ruby>a<rp>(<rt>b<rp>)</ruby>", "<math><mtext><b>x</b></mtext></math>",
        "<svg><desc><b>x</b></desc><title>t</title></svg>", "<svg><font color=red>x</font></svg>",
        "<a><table><a>x</a></table></a>", "<b><p>x</b>y", "<i><table><tr><td>x</i>",
        "\xe4\xf6\u00fc \u6771\u4eac \U0001F600", "<p>\u00a0</p>",
        "<svg><style>a&lt;b</style><script>1&lt;2</script></svg>", "<math><style>&amp;</style>",
        "<p title='a&#13;b'>c</p>", "&#x20;<p>x", "<textarea>&#13;</textarea>",
    ]
    out = []
    for i, c in enumerate(cases):
        out.append(("structure/%d" % i, "<!DOCTYPE html>" + c))
    return out


SOUP_PIECES = ["<p>", "</p>", "<b>", "</b>", "<table>", "<td>", "<li>", "<svg>", "<style>&amp;",
               "</style>", "<select>", "<option>", "<pre>\n", "<a href=x>", "</a>", "<br/>",
               "<noscript>&lt;", "text &amp; \r\n", "<!--c-->", "<template>"]


def soup_inputs():
    # Pairs of pieces, in both orders: the interactions of insertion modes that pages hit.
    out = []
    for i, a in enumerate(SOUP_PIECES):
        for j, b in enumerate(SOUP_PIECES):
            if (i * len(SOUP_PIECES) + j) % 3 == 0:
                out.append(("soup/%d-%d" % (i, j), "<!DOCTYPE html>" + a + "x" + b + "y"))
    return out


def bytes_inputs():
    cases = [b"<p>\xff\xfe</p>", b"<p>a\xc3</p>", b"<p>\xe6\x9d</p>x", b"<p>\xed\xa0\x80</p>",
             b"<p title=\"\x80\">x</p>", b"<p>\xf0\x9f\x98</p>", b"<p>\xc0\xaf</p>"]
    return [("bytes/%d" % i, b"<!DOCTYPE html>" + c) for i, c in enumerate(cases)]


def account_menu_inputs():
    # Which pages get a switcher: only an li element with the id, wherever the bytes name it.
    cases = [
        "<ul><li id=user-account-dropdown>a</li></ul>",
        "<ul><li id=\"user&#45;account-dropdown\">a</li></ul>",
        "<div id=user-account-dropdown>not a list item</div>",
        "<script>var x = '<li id=user-account-dropdown>';</script>",
        "<!-- <li id=user-account-dropdown> -->",
        "<svg><li id=user-account-dropdown>foreign</li></svg>",
        "<table><li id=user-account-dropdown>fostered</li></table>",
    ]
    return [("menu/%d" % i, "<!DOCTYPE html>" + c) for i, c in enumerate(cases)]


def generated():
    inputs = (doctype_inputs() + bom_inputs() + rawtext_inputs() + noscript_inputs() +
              charref_inputs() + structure_inputs() + soup_inputs() + bytes_inputs() + account_menu_inputs())
    return [(n, b if isinstance(b, bytes) else b.encode("utf-8")) for n, b in inputs]


# ---------------------------------------------------------------------------------------------
# Comparison.

def parse(data):
    parser = html5lib.HTMLParser(tree=html5lib.getTreeBuilder("dom"))
    doc = parser.parse(data, transport_encoding="utf-8", scripting=True)
    return parser, doc


# Inputs whose rewritten tree cannot equal the original, and why. They are reported, not failed.
KNOWN = {
    # The address-bar script is appended to the body after the plaintext element, and the
    # parser reads everything after <plaintext> as its text.
    "rawtext/plaintext": "nothing can follow a plaintext element",
    # The original tree nests an a element in another (the second <a> is fostered out of the
    # table into the open one); parsing any markup closes the first a at the second <a>.
    "structure/58": "no markup parses into nested a elements",
    # html5lib 1.1 keeps "</template>"-closed content open: it puts the "b" after the template
    # into the template's p. The rewritten page has it in the body, as the standard does.
    "structure/18": "reference parser fault (template end tag)",
    # "</p>" in svg: the current standard leaves the svg element (html5lib 1.1 predates that
    # rule and keeps an HTML p inside the svg, as myhtml does); no markup parses into an HTML p
    # inside svg, and the rewritten page parses as the current standard reads the original.
    "soup/7-1": "reference parser predates the foreign-content </p> rule",
    # "</p>" with no open p inside template content should insert an empty p; myhtml drops the
    # tag. A tree-construction fault with no option or hook to mend it; template is rare in
    # server-rendered pages.
    "soup/19-1": "parser fault: </p> in template content",
}


def strip_insertions(doc):
    """Removes what rewriting adds: server switchers, then address-bar scripts."""
    for link in list(doc.getElementsByTagName("a")):
        if link.getAttribute("id") == SWITCHER_TOGGLE_ID:
            item = link.parentNode
            if item is not None and item.nodeName == "li" and item.parentNode is not None:
                item.parentNode.removeChild(item)
    for script in list(doc.getElementsByTagName("script")):
        text = "".join(c.data for c in script.childNodes if c.nodeType == c.TEXT_NODE)
        parent = script.parentNode
        if (text.startswith(SCRIPT_PREFIX) and parent is not None and
                parent.nodeName == "body" and script is parent.lastChild):
            parent.removeChild(script)


def tree_of(data, strip):
    parser, doc = parse(data)
    if strip:
        strip_insertions(doc)
    return parser.compatMode + "\n" + parser.tree.testSerializer(doc)


def compare(corpus_path, out_path):
    inputs = dict(read_records(corpus_path))
    outputs = dict(read_records(out_path))
    failures = {}
    for name, original in inputs.items():
        if name not in outputs:
            failures.setdefault(name.split("/")[0], []).append((name, "no output", ""))
            continue
        want = tree_of(original, False)
        got = tree_of(outputs[name], True)
        if name in KNOWN:
            print("known: %s: %s%s" % (name, KNOWN[name], "" if want != got else " (now equal)"))
        elif want != got:
            failures.setdefault(name.split("/")[0], []).append((name, want, got))
    for cls, items in sorted(failures.items()):
        print("class %s: %d differ: %s" % (cls, len(items), " ".join(n for n, _, _ in items)))
        for name, want, got in items[:3]:
            diff = difflib.unified_diff(want.splitlines(), got.splitlines(), "original",
                                        "rewritten", lineterm="", n=2)
            print("--- %s\ninput:  %r\noutput: %r\n%s" % (
                name, inputs[name][:200], outputs.get(name, b"")[:200], "\n".join(diff)))
    failed = sum(len(v) for v in failures.values())
    print("conformance: %d inputs, %d known, %d differ" % (len(inputs), len(KNOWN), failed))
    return 1 if failed else 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "generate":
        write_records(sys.argv[2], generated())
        return 0
    if len(sys.argv) == 4 and sys.argv[1] == "compare":
        return compare(sys.argv[2], sys.argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
