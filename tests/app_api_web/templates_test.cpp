// The Django-style renderer: inheritance, tags, filters and the escaping by context.
#include "app/api/templates.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using app::api::TemplateSet;
using nlohmann::json;

// Renders templates held in an in-memory map, so no test touches a template directory. Set()
// builds a TemplateSet whose loader looks names up in files_. Render() stores one source there,
// renders it and folds a failure into the returned string, so output and errors compare the same
// way.
class TemplatesTest : public ::testing::Test {
 protected:
  // The loader captures this and reads files_ when it is called, so a returned set must not
  // outlive the fixture. An unknown name gives nullopt, not an empty template.
  TemplateSet Set() {
    return TemplateSet([this](std::string_view name) -> std::optional<std::string> {
      auto it = files_.find(std::string(name));
      if (it == files_.end()) return std::nullopt;
      return it->second;
    });
  }
  std::string Render(const std::string& src, const json& data) {
    // Stored as "t.html" but rendered as "t": this works because the renderer finds the file
    // without its extension.
    files_["t.html"] = src;
    std::string out;
    cvnlib::Err err = Set().Render("t", data, out);
    if (err) return "ERR " + err->Message;
    return out;
  }
  std::map<std::string, std::string> files_;
};

TEST_F(TemplatesTest, InheritanceWithBlocks) {
  files_["base.html"] = "<t>{% block title %}Base{% endblock %}</t>{% block body %}-{% endblock %}";
  files_["mid.html"] =
      "{% extends \"base.html\" %}{% block body %}[mid {% block inner %}i{% endblock %}]{% "
      "endblock %}";
  // Text outside a block ("ignored") must vanish in a child. The inner block exists only inside
  // mid's body block, so the override has to reach through two levels; title is overridden nowhere
  // and keeps "Base".
  files_["page.html"] = "{% extends 'mid.html' %}ignored{% block inner %}{{ v }}{% endblock %}";
  std::string out;
  ASSERT_FALSE(Set().Render("page.html", {{"v", "P"}}, out));
  EXPECT_EQ(out, "<t>Base</t>[mid P]");
}

TEST_F(TemplatesTest, TagsAndValues) {
  const json data = {{"list", {"a", "b", "c"}},
                     {"empty", json::array()},
                     {"yes", true},
                     {"no", false},
                     {"n", 7},
                     {"nothing", nullptr},
                     {"obj", {{"k", "v"}, {"list", {1, 2}}}},
                     {"mode", "DEV"}};
  struct Case {
    const char* src;
    const char* want;
  };
  // json sorts object keys, so looping over obj gives "k" then "list", hence "klist". Indexes
  // start at zero: obj.list.1 is 2. Null and missing values both render as nothing.
  const Case cases[] = {
      {"{% for x in list %}{{ forloop.counter }}{{ x }}{% if not forloop.last %},{% endif %}{% "
       "endfor %}",
       "1a,2b,3c"},
      {"{% for x in empty %}x{% empty %}none{% endfor %}", "none"},
      {"{% for k, v in obj %}{{ k }}{% endfor %}", "klist"},
      {"{{ yes }} {{ no }} {{ n }} [{{ nothing }}] [{{ missing }}] {{ obj.k }} {{ obj.list.1 }}",
       "True False 7 [] [] v 2"},
      {"{% if mode == \"PROD\" %}p{% elif mode != 'DEV' %}s{% else %}d{% endif %}", "d"},
      {"{% if yes and not no %}1{% endif %}{% if no or n > 3 %}2{% endif %}", "12"},
      {"{% if 'b' in list %}in{% endif %}{% if 'z' not in list %}out{% endif %}", "inout"},
      {"a{# gone #}b{% comment %}{{ also gone }}{% endcomment %}c", "abc"},
      {"{{ missing|default:\"dflt\" }} {{ list|length }} {{ mode|lower }} {{ list|join:\"-\" }}",
       "dflt 3 dev a-b-c"},
      {"{% if list|length == 3 %}three{% endif %}", "three"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.src, data), c.want) << c.src;
  }
}

TEST_F(TemplatesTest, EscapingFollowsTheContext) {
  // The second value tries to close the script element it is put into and to open another.
  const json data = {{"v", "<b>&\"'</b>"}, {"end", "</script><script>alert(1)//"}};
  EXPECT_EQ(
      Render("<p title=\"{{ v }}\">{{ v }}</p>", data),
      "<p title=\"&lt;b&gt;&amp;&#34;&#39;&lt;/b&gt;\">&lt;b&gt;&amp;&#34;&#39;&lt;/b&gt;</p>");
  EXPECT_EQ(Render("<script>var s = \"{{ v }}\";</script>{{ v }}", data),
            "<script>var s = \"\\u003Cb\\u003E\\u0026\\u0022\\u0027\\u003C/b\\u003E\";</script>"
            "&lt;b&gt;&amp;&#34;&#39;&lt;/b&gt;");
  // The upper-case tag with an attribute must still be recognised as a script element.
  std::string in_script = Render("<SCRIPT type=\"text/javascript\">x='{{ end }}'</SCRIPT>", data);
  EXPECT_EQ(in_script.find("</script><script>"), std::string::npos) << in_script;
  EXPECT_EQ(Render("{{ v|safe }}", data), "<b>&\"'</b>");
  EXPECT_EQ(Render("{{ v|escapejs }}", data),
            "\\u003Cb\\u003E\\u0026\\u0022\\u0027\\u003C/b\\u003E");
  // Line separators and control characters cannot break a script string either.
  EXPECT_EQ(Render("<script>'{{ s }}'</script>", {{"s", "a\n\u2028b"}}),
            "<script>'a\\u000A\\u2028b'</script>");
}

TEST_F(TemplatesTest, FunctionsAndErrors) {
  files_["f.html"] = "{{ url(\"HomeView\") }}|{{ url(name) }}";
  // The function belongs to this one set. Render() builds a new set for each call, so url would be
  // unknown there.
  TemplateSet set = Set();
  set.AddFunction("url", [](const std::vector<json>& args) {
    return json("http://h/" + args.at(0).get<std::string>());
  });
  std::string out;
  ASSERT_FALSE(set.Render("f", {{"name", "x"}}, out));
  EXPECT_EQ(out, "http://h/HomeView|http://h/x");

  for (const char* bad :
       {"{% frobnicate %}", "{% if x %}open", "{% for x %}{% endfor %}", "{{ x|nofilter }}",
        "{{ nofunc() }}", "{{ unclosed", "{% endif %}", "{% block %}{% endblock %}"}) {
    // rfind with position 0 can match just at the start, so 0 means the text begins with the
    // prefix and npos means it does not.
    EXPECT_EQ(Render(bad, json::object()).rfind("ERR TEMPLATE", 0), 0u) << bad;
  }
  EXPECT_TRUE(Set().Render("absent", json::object(), out));
  files_["loop.html"] = "{% extends \"loop.html\" %}";
  // A template that extends itself must end in an error instead of recursing without end.
  EXPECT_TRUE(Set().Render("loop", json::object(), out));
}

}  // namespace
