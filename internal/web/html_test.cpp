/*
 * Checks the conversion to Markdown, the selectors and the handling of broken input through the
 * public functions alone. One fixture page serves both a whole-page comparison and the selector
 * table, so a change to it has to be carried into both. The smaller tables give one input per rule
 * and name the failing input in the message.
 */
#include "internal/web/html.hpp"

#include <gtest/gtest.h>

namespace ruvak::web {
namespace {

// Besides visible content the page holds things that must leave no trace in the Markdown: a title,
// scripts, a style and an empty heading. The double space in the h1 and the line break before the
// link check that white space collapses.
constexpr const char* kPage = R"(<!DOCTYPE html>
<html><head><title>Fixture</title><script>var x = 1;</script><style>p { color: red }</style></head>
<body>
<nav id="top"><a href="/">Home</a></nav>
<main id="content">
<h1>Main  <em>title</em></h1>
<p>Some <strong>bold</strong> and <i>italic</i> text with <code>x = 1</code> and a
<a href="https://example.com/a?b=1" title="Ex">link</a>.</p>
<p>Line one<br>line two</p>
<script>alert("no")</script>
<ul>
  <li>first</li>
  <li>second
    <ol start="3"><li>nested three</li><li>nested four</li></ol>
  </li>
</ul>
<blockquote><p>Quoted</p><p>twice</p></blockquote>
<pre><code class="language-go">func main() {
	fmt.Println("hi")
}
</code></pre>
<p><img src="/img/cat.png" alt="a cat"> 1. not a list * not emphasis</p>
<hr>
<h3></h3>
<article class="post first"><p>Article one</p></article>
<article class="post"><p>Article two</p></article>
</main>
</body></html>)";

TEST(Markdown, FixturePageWhole) {
  // The two spaces after "Line one" are the hard line break made from the br; an editor that
  // strips trailing blanks would break this test.
  const std::string want = R"([Home](/)

# Main *title*

Some **bold** and *italic* text with `x = 1` and a [link](https://example.com/a?b=1 "Ex").

Line one  
line two

- first
- second
  3. nested three
  4. nested four

> Quoted
>
> twice

```go
func main() {
	fmt.Println("hi")
}
```

![a cat](/img/cat.png) 1. not a list \* not emphasis

* * *

Article one

Article two)";
  EXPECT_EQ(html_to_markdown(kPage), want);
}

TEST(Markdown, Elements) {
  struct Case {
    const char* html;
    const char* want;
  };
  // The backtick cases fix the delimiter length at one more than the longest run inside: a`b needs
  // two, and a block holding three needs a fence of four. The list item with a pre checks that
  // tightening removes blank lines around the code but not inside it.
  const Case cases[] = {
      {"plain text only", "plain text only"},
      {"<h2>A</h2><p>b</p>", "## A\n\nb"},
      {"<p>a_b *c* [d]</p>", "a\\_b \\*c\\* \\[d\\]"},
      {"<p># not a heading</p>", "\\# not a heading"},
      {"<p>- not an item</p>", "\\- not an item"},
      {"<p>2) not an item</p>", "2\\) not an item"},
      {"<p>a <em> spaced </em> b</p>", "a *spaced* b"},
      {"<p>a<em></em>b</p>", "ab"},
      {"<code>a`b</code>", "``a`b``"},
      {"<pre>x ``` y</pre>", "````\nx ``` y\n````"},
      {"<a href=\"/x y\">sp</a>", "[sp](</x y>)"},
      {"<a>no href</a>", "no href"},
      {"<ul><li><p>loose</p><p>item</p></li></ul>", "- loose\n\n  item"},
      {"<ol><li>a</li><li>b</li></ol>", "1. a\n2. b"},
      {"<ul><li>code<pre>x\n\ny</pre></li></ul>", "- code\n  ```\n  x\n\n  y\n  ```"},
      {"<table><tr><th>h1</th><th>h2</th></tr><tr><td>a</td><td>b</td></tr></table>", "h1 | h2  \na | b"},
      {"<p>x</p><style>.a{}</style><noscript>js</noscript>", "x"},
      {"<p>a</p>\n\n\n\n<p>b</p>", "a\n\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_markdown(c.html), c.want) << c.html;
}

TEST(Selectors, FindInDocumentOrder) {
  Document doc = Document::parse(kPage);
  struct Case {
    const char* selector;
    std::vector<std::string> want;  // text of each match, trimmed to its first word
  };
  // Shortens a match to something easy to list: the h1 text "Main  title" becomes "Main". Text
  // with only blanks gives an empty string.
  auto first_word = [](const Node* n) {
    std::string t = text_content(n);
    size_t b = t.find_first_not_of(" \n\t");
    if (b == std::string::npos) return std::string();
    size_t e = t.find_first_of(" \n\t", b);
    return t.substr(b, e == std::string::npos ? std::string::npos : e - b);
  };
  // Results follow the page, not the selector, so "a[title=Ex], nav a" lists Home first. "li > ol
  // > li" leaves out the outer items, whose parent is a ul. The entries with an empty list are
  // either well formed without a match, like #missing, or refused by the parser.
  const std::vector<Case> cases = {
      {"main h1", {"Main"}},
      {"#content > h1", {"Main"}},
      {"article", {"Article", "Article"}},
      {".post.first", {"Article"}},
      {"article.post p", {"Article", "Article"}},
      {"li > ol > li", {"nested", "nested"}},
      {"a[href^=\"https:\"]", {"link"}},
      {"a[title=Ex], nav a", {"Home", "link"}},
      {"body > main > blockquote p", {"Quoted", "twice"}},
      {"ARTICLE", {"Article", "Article"}},
      {"head title", {"Fixture"}},
      {"#missing", {}},
      {"p >", {}},
      {"[unclosed", {}},
      {"", {}},
      {"a:hover", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const Node* n : doc.select(c.selector)) got.push_back(first_word(n));
    EXPECT_EQ(got, c.want) << c.selector;
  }
  const Node* first = doc.select_first("article");
  // Stops the test here on failure, since the checks below all depend on this node.
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(attribute(first, "class").value_or(""), "post first");
  EXPECT_EQ(element_name(first), "article");
  EXPECT_FALSE(attribute(first, "id").has_value());
  EXPECT_EQ(to_markdown(first), "Article one");
  // A scope finds only below itself.
  EXPECT_EQ(select_in(first, "p").size(), 1u);
  // The article is the scope itself, so it is not among its own results.
  EXPECT_EQ(select_in(first, "article").size(), 0u);
}

TEST(Document, BrokenAndDeepInputDoesNotFail) {
  EXPECT_EQ(html_to_markdown(""), "");
  EXPECT_EQ(html_to_markdown("<p>unclosed <b>bold"), "unclosed **bold**");
  // A NUL in body text is dropped, as browsers do.
  EXPECT_EQ(html_to_markdown(std::string("a\0b", 3)), "ab");
  // Nesting far past the converter's depth neither crashes nor recurses
  // without bound; the text above the cut survives.
  std::string deep = "<p>top</p>";
  // 2048 nested divs, four times the limit, put "bottom" far below the cut, while "top" sits
  // beside the outermost div and must survive.
  for (int i = 0; i < 4 * kMaxDepth; i++) deep += "<div>";
  deep += "bottom";
  std::string md = html_to_markdown(deep);
  EXPECT_TRUE(md.starts_with("top")) << md.substr(0, 40);
  EXPECT_EQ(md.find("bottom"), std::string::npos);
  Document doc = Document::parse(deep);
  // The walk reaches depth 512 with html at 1 and body at 2, so the divs from depth 3 down to
  // there are still found.
  EXPECT_FALSE(doc.select("div").empty());
}

}  // namespace
}  // namespace ruvak::web
