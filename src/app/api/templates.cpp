/*
 * Turns template text into output by way of a cached tree. Tokenize cuts the source into text,
 * variables and tags, NodeParser builds nodes from them, and ExprParser turns the expressions
 * inside into Expr trees. TemplateSet::Render loads a template and its chain of parents, collects
 * their blocks with the child's first, and lets a Renderer walk the topmost parent's nodes over a
 * stack of JSON scopes. Parsed trees stay unchanged once cached, and a mutex guards the cache.
 * Values are escaped for HTML or for script unless their last filter marks them as ready for
 * output.
 */
#include "app/api/templates.hpp"

#include <cctype>
#include <cstdio>

#include "cvnlib/format.hpp"
#include "cvnlib/strings.hpp"

namespace app::api {

using nlohmann::json;

namespace {

// The highest depth Render accepts, counted from 0: the template itself and up to ten ancestors. A
// circle of extends also ends here.
constexpr int kMaxExtendsDepth = 10;
constexpr const char* kTemplateErrCode = "TEMPLATE";

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which UTF-8 bytes become where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the argument, so the text behind `s` must outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

// Working on single bytes leaves UTF-8 intact, since the five characters are ASCII and never occur
// inside a longer sequence. Both quote marks are replaced so that a value can also stand inside a
// quoted attribute.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string EscapeJS(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    uint32_t cp = cvnlib::NextRune(s, i);
    // U+2028 and U+2029 are line separators to JavaScript, so they are escaped along with the
    // control characters.
    bool escape = cp < 0x20 || cp == 0x7F || cp == 0x2028 || cp == 0x2029 || cp == 0xFFFD;
    switch (cp) {
      case '\\':
      case '\'':
      case '"':
      case '<':
      case '>':
      case '&':
      case '=':
      case '-':
      case ';':
      case '`':
        escape = true;
        break;
      default:
        break;
    }
    if (escape) {
      // No escaped code is above FFFD, so the backslash, the 'u', four digits and the terminator
      // take 7 of the 8 bytes.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
      out += buf;
    } else {
      // Copies the source bytes from `start` to where NextRune left `i`, so a character of several
      // bytes passes through whole.
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Expressions

namespace {

struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;

struct Filter {
  std::string name;
  ExprPtr arg;  // may be null
};

// One node of an expression tree. The parser fills it by position (kind, literal, path, name,
// args, filters), so a field added in between shifts the values in each of those initialisers.
struct Expr {
  enum class Kind { Literal, Path, Call, Not, And, Or, Compare, Filtered } kind;
  json literal;
  std::vector<std::string> path;  // a.b.0
  std::string name;               // function name or comparison operator
  std::vector<ExprPtr> args;      // call arguments or operands
  std::vector<Filter> filters;    // for Filtered: args[0] is the value
};

// Thrown inside ExprParser only; ParseExpr turns it into a ParseError that quotes the expression.
struct ExprError {
  std::string message;
};

// Recursive descent with one method per level, loosest first: or, and, not, comparison, filter,
// single value. `not a|length > 2 and b` thus reads as `(not ((a|length) > 2)) and b`. The parser
// holds only a view of the text, while the tree it returns owns copies.
class ExprParser {
 public:
  explicit ExprParser(std::string_view text) : s_(text) {}

  ExprPtr ParseAll() {
    ExprPtr e = ParseOr();
    SkipSpace();
    // Text left over is an error. `a < b < c` ends up here with `< c`, because ParseCompare takes
    // one operator at most.
    if (pos_ != s_.size()) throw ExprError{"unexpected '" + std::string(s_.substr(pos_)) + "'"};
    return e;
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  bool IsIdentChar(char c) const { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
  // Matches a keyword that stands alone (not the start of a longer name).
  bool Keyword(std::string_view kw) {
    // Spaces stay skipped even when the keyword does not match; ParseCompare therefore saves the
    // position itself where it must go back.
    SkipSpace();
    if (s_.substr(pos_, kw.size()) != kw) return false;
    size_t end = pos_ + kw.size();
    // Keeps `order` from being read as `or` followed by `der`.
    if (end < s_.size() && IsIdentChar(s_[end])) return false;
    pos_ = end;
    return true;
  }
  bool Symbol(std::string_view sym) {
    SkipSpace();
    if (s_.substr(pos_, sym.size()) != sym) return false;
    pos_ += sym.size();
    return true;
  }

  ExprPtr Make(Expr e) { return std::make_shared<const Expr>(std::move(e)); }

  ExprPtr ParseOr() {
    ExprPtr left = ParseAnd();
    while (Keyword("or")) {
      // Wrapping the tree so far as the left operand makes the operator left-associative: `a or b
      // or c` becomes `(a or b) or c`.
      Expr e{Expr::Kind::Or, {}, {}, {}, {left, ParseAnd()}, {}};
      left = Make(std::move(e));
    }
    return left;
  }
  ExprPtr ParseAnd() {
    ExprPtr left = ParseNot();
    while (Keyword("and")) {
      Expr e{Expr::Kind::And, {}, {}, {}, {left, ParseNot()}, {}};
      left = Make(std::move(e));
    }
    return left;
  }
  ExprPtr ParseNot() {
    if (Keyword("not")) {
      // Calls itself, so `not not x` is accepted, and the operand reaches over a whole comparison:
      // `not a == b` means `not (a == b)`.
      Expr e{Expr::Kind::Not, {}, {}, {}, {ParseNot()}, {}};
      return Make(std::move(e));
    }
    return ParseCompare();
  }
  ExprPtr ParseCompare() {
    ExprPtr left = ParseFiltered();
    // The two-character operators must come before `<` and `>`; otherwise `a <= b` would match `<`
    // and leave `= b` behind.
    static const char* const kOps[] = {"==", "!=", "<=", ">=", "<", ">"};
    for (const char* op : kOps) {
      if (Symbol(op)) {
        Expr e{Expr::Kind::Compare, {}, {}, op, {left, ParseFiltered()}, {}};
        return Make(std::move(e));
      }
    }
    // `not` may match without an `in` after it; the saved position then undoes that half match
    // before a plain `in` is tried.
    size_t save = pos_;
    if (Keyword("not") && Keyword("in")) {
      Expr e{Expr::Kind::Compare, {}, {}, "not in", {left, ParseFiltered()}, {}};
      return Make(std::move(e));
    }
    pos_ = save;
    if (Keyword("in")) {
      Expr e{Expr::Kind::Compare, {}, {}, "in", {left, ParseFiltered()}, {}};
      return Make(std::move(e));
    }
    return left;
  }
  ExprPtr ParseFiltered() {
    ExprPtr value = ParsePrimary();
    std::vector<Filter> filters;
    while (Symbol("|")) {
      SkipSpace();
      std::string name = Ident();
      if (name.empty()) throw ExprError{"filter name expected"};
      ExprPtr arg;
      // The argument is a single value, so in `x|default:"a"|upper` the second bar starts a new
      // filter on the result. A filter chain as an argument needs parentheses.
      if (Symbol(":")) arg = ParsePrimary();
      filters.push_back(Filter{name, arg});
    }
    if (filters.empty()) return value;
    Expr e{Expr::Kind::Filtered, {}, {}, {}, {value}, std::move(filters)};
    return Make(std::move(e));
  }
  std::string Ident() {
    size_t start = pos_;
    while (pos_ < s_.size() && IsIdentChar(s_[pos_])) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }
  ExprPtr ParsePrimary() {
    SkipSpace();
    if (pos_ >= s_.size()) throw ExprError{"value expected"};
    char c = s_[pos_];
    if (c == '(') {
      ++pos_;
      ExprPtr inner = ParseOr();
      if (!Symbol(")")) throw ExprError{"')' expected"};
      return inner;
    }
    if (c == '"' || c == '\'') {
      ++pos_;
      std::string text;
      while (pos_ < s_.size() && s_[pos_] != c) {
        // A backslash is dropped and the next character is taken as it stands, so an escaped quote
        // does not end the text and `\n` gives the letter n.
        if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
        text.push_back(s_[pos_++]);
      }
      if (pos_ >= s_.size()) throw ExprError{"unterminated string"};
      ++pos_;
      return Make(Expr{Expr::Kind::Literal, json(text), {}, {}, {}, {}});
    }
    // A minus sign belongs to the number; there is no subtraction. One dot at most is taken, and
    // its presence decides between a floating-point value and an integer.
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
      size_t start = pos_++;
      bool dot = false;
      while (pos_ < s_.size() &&
             (std::isdigit(static_cast<unsigned char>(s_[pos_])) || (s_[pos_] == '.' && !dot))) {
        dot = dot || s_[pos_] == '.';
        ++pos_;
      }
      std::string num(s_.substr(start, pos_ - start));
      if (num == "-") throw ExprError{"number expected"};
      // std::stoll and std::stod throw when the number is out of range; ParseExpr catches that and
      // reports it as a parse error.
      json v = dot ? json(std::stod(num)) : json(std::stoll(num));
      return Make(Expr{Expr::Kind::Literal, v, {}, {}, {}, {}});
    }
    std::string name = Ident();
    if (name.empty()) throw ExprError{"unexpected '" + std::string(1, c) + "'"};
    // The literal words are tested before calls and paths, so a data field named `true` or `None`
    // at the top level cannot be reached by name.
    if (name == "True" || name == "true")
      return Make(Expr{Expr::Kind::Literal, true, {}, {}, {}, {}});
    if (name == "False" || name == "false") {
      return Make(Expr{Expr::Kind::Literal, false, {}, {}, {}, {}});
    }
    if (name == "None" || name == "nil") {
      return Make(Expr{Expr::Kind::Literal, nullptr, {}, {}, {}, {}});
    }
    // A name followed by a parenthesis is a call. Whether the function exists is checked only when
    // the expression is evaluated.
    if (Symbol("(")) {
      Expr call{Expr::Kind::Call, {}, {}, name, {}, {}};
      if (!Symbol(")")) {
        do {
          call.args.push_back(ParseOr());
        } while (Symbol(","));
        if (!Symbol(")")) throw ExprError{"')' expected"};
      }
      return Make(std::move(call));
    }
    Expr path{Expr::Kind::Path, {}, {name}, {}, {}, {}};
    while (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      // Digits are name characters, so `items.0.title` gives the parts items, 0 and title; Lookup
      // decides later whether 0 is an index or a key.
      std::string part = Ident();
      if (part.empty()) throw ExprError{"name expected after '.'"};
      path.path.push_back(part);
    }
    return Make(std::move(path));
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Null, false, zero, the empty text and an empty array or object count as false. The texts "0" and
// "False" are not empty and so count as true.
bool Truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// The text a value shows as: texts unchanged, booleans True/False, nothing for null.
std::string Display(const json& v) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return cvnlib::Format("%v", v.get<double>());
  // Integers, arrays and objects show as compact JSON. The replace handler swaps invalid UTF-8 for
  // a replacement character, where the default handler would throw.
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Nodes

struct TemplateSet::Node {
  enum class Kind { Text, Var, If, For, Block } kind = Kind::Text;
  std::string text;  // Text; block name
  ExprPtr expr;      // Var; For iterable
  // Set for Var nodes from their token; RenderNode chooses between EscapeJS and EscapeHTML by it.
  bool in_script = false;
  std::vector<std::pair<ExprPtr, std::vector<Node>>> branches;  // If
  std::vector<Node> body;                                       // For, Block, If else
  std::vector<Node> empty_body;                                 // For: {% empty %}
  std::vector<std::string> loop_vars;                           // For
};

struct TemplateSet::Parsed {
  std::string parent;  // {% extends %} target, empty when none
  std::vector<Node> nodes;
  // The pointers lead into `nodes`, so that tree must not be changed or moved after they are
  // collected.
  std::map<std::string, const Node*> blocks;  // every block, at any depth
};

namespace {

using Node = TemplateSet::Node;

// Carries a syntax error from the tokenizer and the node parser up to Load, which turns it into an
// Err naming the file.
struct ParseError {
  std::string message;
};

struct Token {
  enum class Kind { Text, Var, Tag } kind;
  std::string text;
  bool in_script = false;
};

// Tracks whether the text so far leaves us inside a <script> element.
void UpdateScriptState(std::string_view text, bool& in_script) {
  // Searching a lower-case copy lets `<SCRIPT` match as well.
  std::string low = Lower(text);
  size_t pos = 0;
  for (;;) {
    if (!in_script) {
      size_t open = low.find("<script", pos);
      if (open == std::string::npos) return;
      size_t close = low.find('>', open);
      if (close == std::string::npos) {
        // The opening tag goes on past this piece of text, as when an attribute holds a variable.
        // The state is already set, so that variable is escaped for script.
        in_script = true;
        return;
      }
      in_script = true;
      pos = close + 1;
    } else {
      size_t end = low.find("</script", pos);
      if (end == std::string::npos) return;
      in_script = false;
      // The 8 is the length of "</script"; the search goes on behind it, since one text may hold
      // several script elements.
      pos = end + 8;
    }
  }
}

// Cuts the source into tokens, each carrying the script state at its start. `a{{ b }}{% if c %}`
// gives the text `a`, the variable `b` and the tag `if c`.
std::vector<Token> Tokenize(std::string_view src) {
  std::vector<Token> out;
  bool in_script = false;
  size_t pos = 0;
  while (pos < src.size()) {
    size_t open = src.find('{', pos);
    // A brace followed by neither a brace, a percent sign nor a hash is ordinary text, so CSS and
    // script blocks pass through unchanged.
    while (open != std::string_view::npos && open + 1 < src.size() && src[open + 1] != '{' &&
           src[open + 1] != '%' && src[open + 1] != '#') {
      open = src.find('{', open + 1);
    }
    // No further tag: the rest is one text token. A brace as the very last character also lands
    // here, which keeps `src[open + 1]` in range below.
    if (open == std::string_view::npos || open + 1 >= src.size()) {
      out.push_back({Token::Kind::Text, std::string(src.substr(pos)), in_script});
      break;
    }
    if (open > pos) {
      std::string_view text = src.substr(pos, open - pos);
      // The token gets the state from before its text; only then is the state moved on for the
      // variable or tag that follows.
      out.push_back({Token::Kind::Text, std::string(text), in_script});
      UpdateScriptState(text, in_script);
    }
    char kind = src[open + 1];
    std::string_view closer = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
    // The first closer ends the tag, even when it stands inside a quoted text of the expression.
    size_t close = src.find(closer, open + 2);
    if (close == std::string_view::npos)
      throw ParseError{"unclosed '{" + std::string(1, kind) + "'"};
    std::string inner(Trim(src.substr(open + 2, close - open - 2)));
    pos = close + 2;
    if (kind == '%' && inner == "comment") {
      // Everything up to {% endcomment %} is skipped unread.
      for (;;) {
        size_t tag = src.find("{%", pos);
        if (tag == std::string_view::npos) throw ParseError{"unclosed comment"};
        size_t end = src.find("%}", tag + 2);
        if (end == std::string_view::npos) throw ParseError{"unclosed comment"};
        pos = end + 2;
        if (Trim(src.substr(tag + 2, end - tag - 2)) == "endcomment") break;
      }
      continue;
    }
    // A `{#` comment matches neither line and leaves no token.
    if (kind == '{') out.push_back({Token::Kind::Var, inner, in_script});
    if (kind == '%') out.push_back({Token::Kind::Tag, inner, in_script});
  }
  return out;
}

ExprPtr ParseExpr(std::string_view text) {
  try {
    return ExprParser(text).ParseAll();
  } catch (const ExprError& e) {
    throw ParseError{"'" + std::string(text) + "': " + e.message};
  } catch (const std::exception& e) {
    // Covers library exceptions such as a number out of range, which are not ExprErrors.
    throw ParseError{"'" + std::string(text) + "': " + e.what()};
  }
}

// Splits at the first space: `if a == b` gives `if` and `a == b`; a bare `endif` gives an empty
// second part.
std::pair<std::string, std::string> SplitTag(std::string_view tag) {
  size_t sp = 0;
  while (sp < tag.size() && !std::isspace(static_cast<unsigned char>(tag[sp]))) ++sp;
  return {std::string(tag.substr(0, sp)), std::string(Trim(tag.substr(sp)))};
}

// Builds the node tree by recursion: each opening tag calls ParseInto for its body and names the
// tags that may end it. All levels share `pos_`, so when a nested call returns, its caller goes on
// right behind the closing tag.
class NodeParser {
 public:
  NodeParser(std::vector<Token> tokens, TemplateSet::Parsed& out)
      : tokens_(std::move(tokens)), out_(out) {}

  void Run() {
    std::string stop = ParseInto(out_.nodes, {});
    // Reached with no stop tags, ParseInto runs to the end of the tokens; a stray closing tag
    // already fails there as unknown.
    if (!stop.empty()) throw ParseError{"unexpected {% " + stop + " %}"};
  }

 private:
  // Parses nodes until one of the `stops` tags (returned) or the end (empty).
  std::string ParseInto(std::vector<Node>& nodes, const std::vector<std::string>& stops) {
    while (pos_ < tokens_.size()) {
      const Token& t = tokens_[pos_++];
      if (t.kind == Token::Kind::Text) {
        Node n;
        n.kind = Node::Kind::Text;
        n.text = t.text;
        nodes.push_back(std::move(n));
        continue;
      }
      if (t.kind == Token::Kind::Var) {
        Node n;
        n.kind = Node::Kind::Var;
        n.expr = ParseExpr(t.text);
        n.in_script = t.in_script;
        nodes.push_back(std::move(n));
        continue;
      }
      auto [word, rest] = SplitTag(t.text);
      // Stop tags are tested first and only for the innermost open tag, so an `endif` inside an
      // open `for` is reported as unknown. The rest of a stop tag is kept for `elif`, whose
      // condition stands there.
      for (const auto& s : stops) {
        if (word == s) {
          last_rest_ = rest;
          return word;
        }
      }
      if (word == "extends") {
        ExprPtr e = ParseExpr(rest);
        // The parent must be a quoted text because it is fixed at parse time, before there is any
        // data to look a name up in.
        if (e->kind != Expr::Kind::Literal || !e->literal.is_string()) {
          throw ParseError{"extends needs a quoted template name"};
        }
        if (!out_.parent.empty()) throw ParseError{"more than one extends"};
        out_.parent = e->literal.get<std::string>();
      } else if (word == "block") {
        if (rest.empty()) throw ParseError{"block needs a name"};
        Node n;
        n.kind = Node::Kind::Block;
        n.text = rest;
        if (ParseInto(n.body, {"endblock"}) != "endblock") throw ParseError{"unclosed block"};
        nodes.push_back(std::move(n));
      } else if (word == "if") {
        Node n;
        n.kind = Node::Kind::If;
        ExprPtr cond = ParseExpr(rest);
        for (;;) {
          std::vector<Node> body;
          std::string stop = ParseInto(body, {"elif", "else", "endif"});
          // Stores the condition with the body just parsed; for `elif` the loop then reads the
          // next condition from `last_rest_`, before another ParseInto can overwrite it.
          n.branches.emplace_back(cond, std::move(body));
          if (stop == "elif") {
            cond = ParseExpr(last_rest_);
            continue;
          }
          if (stop == "else") {
            // The body of `else` goes into the node's own `body`, which RenderNode uses when no
            // branch holds.
            if (ParseInto(n.body, {"endif"}) != "endif") throw ParseError{"unclosed if"};
            break;
          }
          if (stop == "endif") break;
          throw ParseError{"unclosed if"};
        }
        nodes.push_back(std::move(n));
      } else if (word == "for") {
        Node n;
        n.kind = Node::Kind::For;
        // For `k, v in map` the match is at 4: the names come from `k, v`, and the expression
        // starts at 4 + 4 = 8 with `map`.
        size_t in = rest.find(" in ");
        if (in == std::string::npos) throw ParseError{"for needs 'x in list'"};
        std::string vars = rest.substr(0, in);
        size_t comma;
        while ((comma = vars.find(',')) != std::string::npos) {
          n.loop_vars.emplace_back(Trim(vars.substr(0, comma)));
          vars = vars.substr(comma + 1);
        }
        n.loop_vars.emplace_back(Trim(vars));
        if (n.loop_vars.size() > 2) throw ParseError{"for takes one or two names"};
        for (const auto& v : n.loop_vars) {
          if (v.empty()) throw ParseError{"for needs a loop name"};
        }
        n.expr = ParseExpr(rest.substr(in + 4));
        std::string stop = ParseInto(n.body, {"empty", "endfor"});
        if (stop == "empty") stop = ParseInto(n.empty_body, {"endfor"});
        if (stop != "endfor") throw ParseError{"unclosed for"};
        nodes.push_back(std::move(n));
      } else {
        throw ParseError{"unknown tag {% " + word + " %}"};
      }
    }
    return std::string();
  }

  std::vector<Token> tokens_;
  TemplateSet::Parsed& out_;
  size_t pos_ = 0;
  std::string last_rest_;
};

// Gathers blocks at any depth, also inside loops and conditions. emplace keeps the first of two
// equal names. It must run after parsing has finished, because growing node lists would leave the
// pointers dangling.
void CollectBlocks(const std::vector<Node>& nodes, std::map<std::string, const Node*>& out) {
  for (const Node& n : nodes) {
    if (n.kind == Node::Kind::Block) {
      out.emplace(n.text, &n);
      CollectBlocks(n.body, out);
    } else {
      CollectBlocks(n.body, out);
      CollectBlocks(n.empty_body, out);
      for (const auto& b : n.branches) CollectBlocks(b.second, out);
    }
  }
}

// Thrown while evaluating, for an unknown filter or function; TemplateSet::Render turns it into an
// Err.
struct RenderError {
  std::string message;
};

// Walks nodes for a single render. It keeps a reference to the functions and raw pointers to the
// blocks, so the template set and the loaded templates must outlive it.
class Renderer {
 public:
  Renderer(const std::map<std::string, TemplateSet::Function>& functions, const json& data,
           std::map<std::string, const Node*> blocks)
      : functions_(functions), blocks_(std::move(blocks)) {
    // The bottom scope must be an object because Lookup searches scopes by key. Data of another
    // type becomes an empty object, and each name then reads as null.
    scopes_.push_back(data.is_object() ? data : json::object());
  }

  void Render(const std::vector<Node>& nodes, std::string& out) {
    for (const Node& n : nodes) RenderNode(n, out);
  }

 private:
  void RenderNode(const Node& n, std::string& out) {
    switch (n.kind) {
      case Node::Kind::Text:
        out += n.text;
        break;
      case Node::Kind::Var: {
        bool safe = false;
        json v = Eval(*n.expr, &safe);
        std::string text = Display(v);
        // Escaping happens here, on the finished text. The result of a function is escaped like
        // any value unless a filter sets the flag.
        out += safe ? text : (n.in_script ? EscapeJS(text) : EscapeHTML(text));
        break;
      }
      case Node::Kind::If: {
        for (const auto& [cond, body] : n.branches) {
          if (Truthy(Eval(*cond, nullptr))) {
            Render(body, out);
            return;
          }
        }
        Render(n.body, out);
        break;
      }
      case Node::Kind::For:
        RenderFor(n, out);
        break;
      case Node::Kind::Block: {
        auto it = blocks_.find(n.text);
        // Uses the winning definition from the chain. Its body may hold further blocks, which are
        // resolved the same way.
        Render(it != blocks_.end() ? it->second->body : n.body, out);
        break;
      }
    }
  }

  void RenderFor(const Node& n, std::string& out) {
    json seq = Eval(*n.expr, nullptr);
    // Anything but an array or object, null included, leaves this list empty and so renders the
    // `empty` part.
    std::vector<std::pair<json, json>> items;  // (key or index, value)
    if (seq.is_array()) {
      for (size_t i = 0; i < seq.size(); ++i) items.emplace_back(json(i), seq[i]);
    } else if (seq.is_object()) {
      for (auto it = seq.begin(); it != seq.end(); ++it) items.emplace_back(json(it.key()), *it);
    }
    if (items.empty()) {
      Render(n.empty_body, out);
      return;
    }
    for (size_t i = 0; i < items.size(); ++i) {
      json scope = json::object();
      if (n.loop_vars.size() == 2) {
        scope[n.loop_vars[0]] = items[i].first;
        scope[n.loop_vars[1]] = items[i].second;
      } else {
        // With one name an array gives its values but an object gives its keys; with two names the
        // first is the index or key and the second the value.
        scope[n.loop_vars[0]] = seq.is_object() ? items[i].first : items[i].second;
      }
      // For the first of three items counter is 1, counter0 is 0 and revcounter is 3. It is set
      // after the loop names, so a loop name `forloop` would be overwritten.
      scope["forloop"] = {{"counter", i + 1},
                          {"counter0", i},
                          {"revcounter", items.size() - i},
                          {"first", i == 0},
                          {"last", i + 1 == items.size()}};
      scopes_.push_back(std::move(scope));
      Render(n.body, out);
      scopes_.pop_back();
    }
  }

  json Lookup(const std::vector<std::string>& path) const {
    const json* cur = nullptr;
    // Searches from the innermost scope outwards, so loop names hide data of the same name. Only
    // the first part picks the scope: if a later part is missing there, the outer scopes are not
    // tried.
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      auto f = it->find(path[0]);
      if (f != it->end()) {
        cur = &*f;
        break;
      }
    }
    // An unknown name is null and no error: it shows as nothing and counts as false.
    if (cur == nullptr) return nullptr;
    for (size_t i = 1; i < path.size(); ++i) {
      const std::string& part = path[i];
      if (cur->is_object()) {
        auto f = cur->find(part);
        if (f == cur->end()) return nullptr;
        cur = &*f;
      } else if (cur->is_array() && !part.empty() &&
                 part.find_first_not_of("0123456789") == std::string::npos) {
        // For an array the part must be all digits. An index past the end gives null, while a
        // number too large for std::stoul throws and ends the render with an error.
        size_t idx = std::stoul(part);
        if (idx >= cur->size()) return nullptr;
        cur = &(*cur)[idx];
      } else {
        return nullptr;
      }
    }
    return *cur;
  }

  // Returns -1, 0 or 1. Two numbers compare by value, anything else by its displayed text, byte by
  // byte: 9 is below 10, but the text "10" is below "9".
  static int Compare(const json& a, const json& b) {
    if (a.is_number() && b.is_number()) {
      double x = a.get<double>(), y = b.get<double>();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    std::string x = Display(a), y = Display(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }

  // A text is searched for the displayed needle, an array for an equal element, an object for a
  // key. So 1 is in "a1" but not in the array ["1"].
  static bool Contains(const json& hay, const json& needle) {
    if (hay.is_string()) return hay.get<std::string>().find(Display(needle)) != std::string::npos;
    if (hay.is_array()) {
      for (const auto& v : hay) {
        if (v == needle) return true;
      }
      return false;
    }
    if (hay.is_object()) return needle.is_string() && hay.contains(needle.get<std::string>());
    return false;
  }

  // The flag tells RenderNode to skip escaping, and the last filter decides: `x|upper|safe` goes
  // out as it is, while `x|safe|upper` is escaped. Nested evaluations pass a null pointer, so it
  // is tested before each write.
  json ApplyFilter(const Filter& f, json v, bool* safe) {
    const std::string& name = f.name;
    if (name == "safe") {
      if (safe) *safe = true;
      return v;
    }
    if (name == "escape" || name == "e") {
      if (safe) *safe = true;
      return EscapeHTML(Display(v));
    }
    if (name == "escapejs") {
      if (safe) *safe = true;
      return EscapeJS(Display(v));
    }
    if (safe) *safe = false;  // a later filter works on the raw text again
    // Replaces any value that counts as false, not just a missing one: `0|default:5` gives 5. The
    // argument is evaluated in the current scope and may be a name.
    if (name == "default") return Truthy(v) ? v : (f.arg ? Eval(*f.arg, nullptr) : json(""));
    if (name == "length") {
      // Counts bytes, so a letter that takes two bytes in UTF-8 counts as 2.
      if (v.is_string()) return v.get<std::string>().size();
      if (v.is_array() || v.is_object()) return v.size();
      return 0;
    }
    if (name == "lower") return Lower(Display(v));
    if (name == "upper") {
      std::string s = Display(v);
      for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return s;
    }
    if (name == "join") {
      std::string sep = f.arg ? Display(Eval(*f.arg, nullptr)) : std::string();
      std::string s;
      if (v.is_array()) {
        // The separator goes before each item but the first: [1, 2, 3] with ", " gives "1, 2, 3".
        // A value that is no array gives an empty text.
        for (size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + Display(v[i]);
      }
      return s;
    }
    throw RenderError{"unknown filter '" + name + "'"};
  }

  json Eval(const Expr& e, bool* safe) {
    switch (e.kind) {
      case Expr::Kind::Literal:
        return e.literal;
      case Expr::Kind::Path:
        return Lookup(e.path);
      case Expr::Kind::Call: {
        auto it = functions_.find(e.name);
        // Found out only when the call is evaluated, so a wrong name in a branch that is not taken
        // stays unnoticed.
        if (it == functions_.end()) throw RenderError{"unknown function '" + e.name + "'"};
        std::vector<json> args;
        for (const auto& a : e.args) args.push_back(Eval(*a, nullptr));
        return it->second(args);
      }
      case Expr::Kind::Not:
        return !Truthy(Eval(*e.args[0], nullptr));
      case Expr::Kind::And:
        // `and` and `or` give a boolean rather than an operand, and the second operand is not
        // evaluated when the first decides.
        return Truthy(Eval(*e.args[0], nullptr)) && Truthy(Eval(*e.args[1], nullptr));
      case Expr::Kind::Or:
        return Truthy(Eval(*e.args[0], nullptr)) || Truthy(Eval(*e.args[1], nullptr));
      case Expr::Kind::Compare: {
        json a = Eval(*e.args[0], nullptr), b = Eval(*e.args[1], nullptr);
        if (e.name == "in") return Contains(b, a);
        if (e.name == "not in") return !Contains(b, a);
        // Numbers are equal by value, so 1 equals 1.0. Otherwise the types must match as well: 1
        // does not equal the text "1".
        bool equal = (a.is_number() && b.is_number()) ? Compare(a, b) == 0 : a == b;
        if (e.name == "==") return equal;
        if (e.name == "!=") return !equal;
        int c = Compare(a, b);
        if (e.name == "<") return c < 0;
        if (e.name == ">") return c > 0;
        if (e.name == "<=") return c <= 0;
        return c >= 0;
      }
      case Expr::Kind::Filtered: {
        json v = Eval(*e.args[0], nullptr);
        if (safe) *safe = false;
        // Each filter takes the result of the one before it, left to right.
        for (const Filter& f : e.filters) v = ApplyFilter(f, std::move(v), safe);
        return v;
      }
    }
    return nullptr;
  }

  const std::map<std::string, TemplateSet::Function>& functions_;
  std::map<std::string, const Node*> blocks_;
  std::vector<json> scopes_;
};

}  // namespace

TemplateSet::TemplateSet(Loader loader, std::string extension)
    : loader_(std::move(loader)), extension_(std::move(extension)) {}

TemplateSet::~TemplateSet() = default;

// A second function of the same name replaces the first. No lock is taken here or where a render
// reads the functions, so register them before templates are rendered on other threads.
void TemplateSet::AddFunction(std::string name, Function fn) {
  functions_[std::move(name)] = std::move(fn);
}

// Returns the parsed template, or nullptr with `err` set. Failures are not cached, so the next
// call tries the loader again.
std::shared_ptr<const TemplateSet::Parsed> TemplateSet::Load(const std::string& file,
                                                             cvnlib::Err& err) const {
  {
    // The lock covers the cache access only, not loading and parsing. Two threads may thus parse
    // the same file at once; the later result replaces the earlier, which stays alive for those
    // who hold it.
    std::lock_guard<std::mutex> lk(mu_);
    auto it = cache_.find(file);
    if (it != cache_.end()) return it->second;
  }
  std::optional<std::string> src = loader_ ? loader_(file) : std::nullopt;
  if (!src) {
    err = cvnlib::NewErrByCode(kTemplateErrCode, "template %s not found", file);
    return nullptr;
  }
  auto parsed = std::make_shared<Parsed>();
  try {
    NodeParser(Tokenize(*src), *parsed).Run();
  } catch (const ParseError& e) {
    err = cvnlib::NewErrByCode(kTemplateErrCode, "template %s: %s", file, e.message);
    return nullptr;
  }
  // Done before the template enters the cache, so other threads only ever see it complete.
  CollectBlocks(parsed->nodes, parsed->blocks);
  std::lock_guard<std::mutex> lk(mu_);
  cache_[file] = parsed;
  return parsed;
}

cvnlib::Err TemplateSet::Render(std::string_view name, const json& data, std::string& out) const {
  std::string file(name);
  // With the extension `.html`, `index` becomes `index.html` and `index.html` stays as it is.
  // Parent names get no such addition and must be written in full.
  if (!extension_.empty() &&
      (file.size() < extension_.size() ||
       file.compare(file.size() - extension_.size(), extension_.size(), extension_) != 0)) {
    file += extension_;
  }
  // The chain child, parent, grandparent...; a child's block wins over its ancestors'.
  std::vector<std::shared_ptr<const Parsed>> chain;
  std::map<std::string, const Node*> blocks;
  cvnlib::Err err;
  for (int depth = 0;; ++depth) {
    if (depth > kMaxExtendsDepth) {
      return cvnlib::NewErrByCode(kTemplateErrCode, "template %s: extends too deep", file);
    }
    auto parsed = Load(file, err);
    if (!parsed) return err;
    // Holding the templates here keeps the raw node pointers in `blocks` valid, even if another
    // thread replaces a cache entry meanwhile.
    chain.push_back(parsed);
    for (const auto& [block_name, node] : parsed->blocks) blocks.emplace(block_name, node);
    if (parsed->parent.empty()) break;
    file = parsed->parent;
  }
  std::string result;
  try {
    Renderer r(functions_, data, std::move(blocks));
    // Only the topmost parent's nodes are walked, so text a child has outside its blocks does not
    // appear.
    r.Render(chain.back()->nodes, result);
  } catch (const RenderError& e) {
    return cvnlib::NewErrByCode(kTemplateErrCode, "template %s: %s", name, e.message);
  } catch (const std::exception& e) {
    return cvnlib::NewErrByCode(kTemplateErrCode, "template %s: %s", name, std::string(e.what()));
  }
  // `out` is written only on success; after an error it still holds what the caller had in it.
  out = std::move(result);
  return std::nullopt;
}

}  // namespace app::api
