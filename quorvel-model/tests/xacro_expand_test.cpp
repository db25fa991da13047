// The xacro expander: substitution and arithmetic, macros and scoping,
// includes and $(find), error texts, nesting limits, and a multi-file fixture
// expanded byte for byte to a checked-in URDF.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel/model/xacro.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;
using quorvel::model::xacro::expand;

namespace {

const std::string kData = std::string(QUORVEL_TEST_DATA_DIR) + "/xacro";
const std::string kHead = "<?xml version=\"1.0\"?>\n";
const std::string kOpen = "<r xmlns:xacro=\"http://www.ros.org/wiki/xacro\">";

// Expands body inside a root element <r> and returns the root's content, or
// "error: " and the error text.
std::string run(const std::string& body, const std::optional<std::string>& base = std::nullopt) {
  auto r = expand(kOpen + body + "</r>", base);
  if (!r.ok()) return "error: " + r.error().message();
  const std::string& out = r.value();
  if (out == kHead + "<r/>") return "";
  const std::string prefix = kHead + "<r>";
  if (out.rfind(prefix, 0) != 0 || out.size() < prefix.size() + 4) return "unexpected: " + out;
  return out.substr(prefix.size(), out.size() - prefix.size() - 4);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh scratch directory for one test.
std::string scratch(const std::string& name) {
  const std::string dir = std::string(QUORVEL_TEST_OUT_DIR) + "/xacro/" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Sets an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Case {
  std::string body;
  std::string expected;
};

void check_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(run(c.body), c.expected) << c.body;
}

const std::string kTail = " (supported: numbers, properties, pi, + - * / and parentheses)";

TEST(XacroExpand, ExpressionsAndTheirNumberText) {
  const std::string w = "<xacro:property name=\"w\" value=\"1.0\"/>";
  check_cases({
      // A bare name is inserted verbatim, arithmetic is reformatted.
      {w + "<a v=\"${w}\" m=\"${w*1}\" s=\"${ w }\"/>", "<a v=\"1.0\" m=\"1\" s=\"1.0\"/>"},
      {"<a v=\"${2*pi}\" p=\"${pi}\" h=\"${-pi/2}\"/>",
       "<a v=\"6.283185307179586\" p=\"3.141592653589793\" h=\"-1.5707963267948966\"/>"},
      {"<xacro:property name=\"pi\" value=\"3\"/><a v=\"${pi}\" d=\"${pi*2}\"/>", "<a v=\"3\" d=\"6\"/>"},
      {"<a v=\"${--2}\" e=\"${1e3}\" s=\"${1e-7}\" b=\"${1e21}\" z=\"${-0}\" f=\"${0.1+0.2}\"/>",
       "<a v=\"2\" e=\"1000\" s=\"0.0000001\" b=\"1000000000000000000000\" z=\"-0\" f=\"0.30000000000000004\"/>"},
      {"<a v=\"${7-2-1} ${8/2/2} ${(1+2)*3} ${1+2*3} ${.5} ${1.5E+2} ${2.} ${ ( 1 ) }\"/>",
       "<a v=\"4 2 9 7 0.5 150 2 1\"/>"},
      // Numeric property text is trimmed before reading; signs and exponents allowed.
      {"<xacro:property name=\"x\" value=\" -2.5e1 \"/><a v=\"${x*2}\"/>", "<a v=\"-50\"/>"},
      // Text nodes are substituted like attribute values.
      {w + "<a>w=${w}, twice ${w+w}</a>", "<a>w=1.0, twice 2</a>"},
  });
}

TEST(XacroExpand, DollarSignsPassThroughUnlessTheyOpenASubstitution) {
  check_cases({
      {"<a v=\"$$ $${x} a$b $ $\"/>", "<a v=\"$ ${x} a$b $ $\"/>"},
      {"<a>cost: 5$</a>", "<a>cost: 5$</a>"},
      {"<a v=\"$$$$\"/>", "<a v=\"$$\"/>"},
  });
}

TEST(XacroExpand, ExpressionErrors) {
  const std::string a = "<xacro:property name=\"a\" value=\"1\"/><xacro:property name=\"s\" value=\"abc\"/>"
                        "<xacro:property name=\"big\" value=\"inf\"/>";
  check_cases({
      {"<a v=\"${1/0}\"/>", "error: xacro expression `${1/0}`: non-finite result"},
      {"<a v=\"${0/0}\"/>", "error: xacro expression `${0/0}`: non-finite result"},
      {a + "<a v=\"${big*1}\"/>", "error: xacro expression `${big*1}`: non-finite result"},
      {"<a v=\"${}\"/>", "error: xacro expression `${}`: empty expression"},
      {"<a v=\"${  }\"/>", "error: xacro expression `${  }`: empty expression"},
      {"<a v=\"${a{b}\"/>", "error: xacro expression `${a{b}`: nested braces are not supported"},
      {"<a v=\"x ${a+1\"/>", "error: xacro expression `${a+1}`: unterminated `${`"},
      {a + "<a v=\"${a.b}\"/>", "error: xacro expression `${a.b}`: unexpected `.b`" + kTail},
      {"<a v=\"${+2}\"/>", "error: xacro expression `${+2}`: unexpected `+`" + kTail},
      {"<a v=\"${1e}\"/>", "error: xacro expression `${1e}`: unexpected `e`" + kTail},
      {"<a v=\"${2 3}\"/>", "error: xacro expression `${2 3}`: unexpected `3`" + kTail},
      {"<a v=\"${1.2.3}\"/>", "error: xacro expression `${1.2.3}`: malformed number `1.2.3`"},
      {"<a v=\"${.}\"/>", "error: xacro expression `${.}`: malformed number `.`"},
      {"<a v=\"${(1+2}\"/>", "error: xacro expression `${(1+2}`: missing `)`"},
      {"<a v=\"${1+}\"/>", "error: xacro expression `${1+}`: unexpected end of expression"},
      {a + "<a v=\"${s*2}\"/>", "error: xacro expression `${s*2}`: property `s` = `abc` is not numeric"},
      {"<a v=\"${u*2}\"/>", "error: xacro expression `${u*2}`: undefined property `u`"},
      {"<a v=\"${u}\"/>", "error: undefined xacro property `u`"},
      // The offending character is named whole, never a lone byte of it.
      {"<a v=\"${2*\xC3\xA9}\"/>", "error: xacro expression `${2*\xC3\xA9}`: unexpected `\xC3\xA9`" + kTail},
      {"<a v=\"${\xE2\x88\x92" "1}\"/>",
       "error: xacro expression `${\xE2\x88\x92" "1}`: unexpected `\xE2\x88\x92`" + kTail},
      // Used before its definition.
      {"<a v=\"${late}\"/><xacro:property name=\"late\" value=\"1\"/>", "error: undefined xacro property `late`"},
  });
}

TEST(XacroExpand, DeepExpressionsFailInsteadOfOverflowing) {
  const std::string opens(100000, '(');
  const std::string closes(100000, ')');
  EXPECT_EQ(run("<a v=\"${" + opens + "\"/>").rfind("error: xacro expression `${((((", 0), 0u);
  EXPECT_NE(run("<a v=\"${" + opens + "\"/>").find("unterminated `${`"), std::string::npos);
  const std::string nested = run("<a v=\"${" + opens + "1" + closes + "}\"/>");
  EXPECT_NE(nested.find("}`: nested deeper than 256 levels"), std::string::npos) << nested.substr(0, 80);
  const std::string negated = run("<a v=\"${" + std::string(100000, '-') + "1}\"/>");
  EXPECT_NE(negated.find("}`: nested deeper than 256 levels"), std::string::npos) << negated.substr(0, 80);
  // Within the bound both forms still evaluate.
  EXPECT_EQ(run("<a v=\"${" + std::string(256, '(') + "2" + std::string(256, ')') + "}\"/>"), "<a v=\"2\"/>");
  EXPECT_EQ(run("<a v=\"${" + std::string(256, '-') + "2}\"/>"), "<a v=\"2\"/>");
}

TEST(XacroExpand, PropertyDefinitions) {
  check_cases({
      {"<xacro:property value=\"1\"/>", "error: malformed XML: <xacro:property> without name="},
      {"<xacro:property name=\"p\"/>", "error: malformed XML: <xacro:property name=\"p\"> without value="},
      {"<xacro:property name=\"p\">\n </xacro:property>",
       "error: malformed XML: <xacro:property name=\"p\"> without value="},
      {"<xacro:property name=\"p\" value=\"1\" scope=\"parent\"/>",
       "error: unsupported xacro construct `<xacro:property>`: property `p` uses scope=/default=/block form; "
       "only `<xacro:property name=.. value=../>` is supported"},
      {"<xacro:property name=\"p\" default=\"1\"/>",
       "error: unsupported xacro construct `<xacro:property>`: property `p` uses scope=/default=/block form; "
       "only `<xacro:property name=.. value=../>` is supported"},
      {"<xacro:property name=\"p\"><a/></xacro:property>",
       "error: unsupported xacro construct `<xacro:property>`: property `p` uses scope=/default=/block form; "
       "only `<xacro:property name=.. value=../>` is supported"},
      // The first of two same-named attributes counts.
      {"<xacro:property name=\"p\" value=\"1\" value=\"2\"/>${p}", "1"},
  });
}

TEST(XacroExpand, UnsupportedAndUnknownConstructs) {
  check_cases({
      {"<xacro:arg name=\"x\"/>",
       "error: unsupported xacro construct `<xacro:arg>`: not implemented by the minimal expander"},
      {"<xacro:loop/>", "error: unsupported xacro construct `<xacro:loop>`: not implemented by the minimal expander"},
      {"<xacro:element/>",
       "error: unsupported xacro construct `<xacro:element>`: not implemented by the minimal expander"},
      {"<xacro:attribute/>",
       "error: unsupported xacro construct `<xacro:attribute>`: not implemented by the minimal expander"},
      {"<xacro:m/><xacro:macro name=\"m\"/>",
       "error: unsupported xacro construct `<xacro:m>`: not a defined <xacro:macro> and not a supported xacro "
       "construct"},
      // A macro named like a construct cannot be called.
      {"<xacro:macro name=\"arg\"><a/></xacro:macro><xacro:arg/>",
       "error: unsupported xacro construct `<xacro:arg>`: not implemented by the minimal expander"},
      {"<xacro:macro name=\"if\"><a/></xacro:macro><xacro:if/>",
       "error: malformed XML: <xacro:if>/<xacro:unless> without value="},
      {"<a v=\"$()\"/>", "error: xacro expression `${}`: empty `$(..)`"},
      {"<a v=\"$(arg x)\"/>", "error: unsupported xacro construct `$(arg ..)`: only $(find <pkg>) is supported"},
      {"<a v=\"$(find a b)\"/>",
       "error: unsupported xacro construct `$(find ..)`: only $(find <pkg>) is supported"},
      {"<a v=\"$(find)\"/>", "error: unsupported xacro construct `$(find ..)`: only $(find <pkg>) is supported"},
      {"<a v=\"$(find x\"/>", "error: xacro expression `${find x}`: unterminated `$(`"},
  });
}

TEST(XacroExpand, Conditionals) {
  check_cases({
      {"<xacro:property name=\"t\" value=\" TRUE \"/><xacro:if value=\"${t}\"><a/></xacro:if>", "<a/>"},
      {"<xacro:if value=\"1\"><a/></xacro:if><xacro:if value=\"false\"><b/></xacro:if>", "<a/>"},
      {"<xacro:unless value=\"0\"><a/></xacro:unless><xacro:unless value=\"True\"><b/></xacro:unless>", "<a/>"},
      {"<xacro:if value=\"${2-1}\"><a/></xacro:if><xacro:if value=\"${1-1}\"><b/></xacro:if>", "<a/>"},
      // An if opens no scope.
      {"<xacro:if value=\"1\"><xacro:property name=\"p\" value=\"7\"/></xacro:if>${p}", "7"},
      {"<xacro:if value=\" yes\"/>",
       "error: xacro condition value ` yes`: only true/false/1/0 (after substitution) is supported"},
      {"<xacro:if value=\"\"/>",
       "error: xacro condition value ``: only true/false/1/0 (after substitution) is supported"},
      {"<xacro:unless value=\"2\"/>",
       "error: xacro condition value `2`: only true/false/1/0 (after substitution) is supported"},
      {"<xacro:unless/>", "error: malformed XML: <xacro:if>/<xacro:unless> without value="},
  });
}

TEST(XacroExpand, MacroParametersDefaultsAndBlocks) {
  const std::string m =
      "<xacro:macro name=\"m\" params=\"a b:=2 *blk\"><x a=\"${a}\" b=\"${b}\"><xacro:insert_block "
      "name=\"blk\"/></x></xacro:macro>";
  check_cases({
      {m + "<xacro:m a=\"1\">\n  <c k=\"${1+1}\"/>\n</xacro:m>", "<x a=\"1\" b=\"2\"><c k=\"2\"/></x>"},
      {m + "<xacro:m b=\"3\" a=\"1\"><c/></xacro:m>", "<x a=\"1\" b=\"3\"><c/></x>"},
      {m + "<xacro:m a=\"1\" c=\"3\"><c/></xacro:m>", "error: xacro macro `m`: unexpected attribute `c`"},
      {m + "<xacro:m a=\"1\"><c/> <d/></xacro:m>",
       "error: xacro macro `m`: more child elements than `*` block parameters"},
      {m + "<xacro:m a=\"1\"><c/> tail</xacro:m>",
       "error: xacro macro `m`: more child elements than `*` block parameters"},
      {m + "<xacro:m a=\"1\"> </xacro:m>", "error: xacro macro `m`: missing block argument `*blk`"},
      {m + "<xacro:m a=\"1\">text<c/></xacro:m>",
       "error: xacro macro `m`: block argument `*blk` must be an element, not text"},
      {m + "<xacro:m><c/></xacro:m>", "error: xacro macro `m`: missing required parameter `a`"},
      // Defaults: quoted word, empty, substituted in the caller's scope.
      {"<xacro:macro name=\"q\" params=\"t:='word' e:= d:=${k}\">${t}|${e}|${d}</xacro:macro>"
       "<xacro:property name=\"k\" value=\"kk\"/><xacro:q/>",
       "word||kk"},
      // A default cannot see another parameter of the same call.
      {"<xacro:macro name=\"q\" params=\"a b:=${a}\">${b}</xacro:macro><xacro:q a=\"1\"/>",
       "error: undefined xacro property `a`"},
      {"<xacro:macro name=\"q\" params=\"t:='two words'\"/>",
       "error: unsupported xacro construct `macro param `t:='two``: quoted defaults containing spaces are not "
       "supported"},
      {"<xacro:macro name=\"q\" params=\"t:='\"/>",
       "error: unsupported xacro construct `macro param `t:='``: quoted defaults containing spaces are not "
       "supported"},
      {"<xacro:macro name=\"q\" params=\"t:=^\"/>",
       "error: unsupported xacro construct `macro param `t:=^``: `^` caller-property forwarding is not supported"},
      {"<xacro:macro name=\"q\" params=\"^t\"/>",
       "error: unsupported xacro construct `macro param `^t``: `^` caller-property forwarding is not supported"},
      {"<xacro:macro params=\"a\"/>", "error: malformed XML: <xacro:macro> without name="},
      // Errors inside a body are not wrapped with the macro's name.
      {"<xacro:macro name=\"q\">${nope}</xacro:macro><xacro:q/>", "error: undefined xacro property `nope`"},
      // A top-level redefinition replaces.
      {"<xacro:macro name=\"q\">1</xacro:macro><xacro:q/><xacro:macro name=\"q\">2</xacro:macro><xacro:q/>",
       "12"},
  });
}

TEST(XacroExpand, ScopingIsDynamic) {
  check_cases({
      // The inner macro sees the outer call's parameter; afterwards it is gone.
      {"<xacro:macro name=\"inner\">${x}</xacro:macro><xacro:macro name=\"outer\" "
       "params=\"x\"><xacro:inner/></xacro:macro><xacro:outer x=\"5\"/>",
       "5"},
      {"<xacro:macro name=\"inner\">${x}</xacro:macro><xacro:macro name=\"outer\" "
       "params=\"x\"><xacro:inner/></xacro:macro><xacro:outer x=\"5\"/><xacro:inner/>",
       "error: undefined xacro property `x`"},
      // Parameters shadow top-level properties; a body's own properties vanish
      // when the call ends, while macros defined in it stay.
      {"<xacro:property name=\"x\" value=\"top\"/><xacro:macro name=\"m\" params=\"x\"><xacro:property "
       "name=\"y\" value=\"${x}!\"/>${y}<xacro:macro name=\"later\">L</xacro:macro></xacro:macro>"
       "<xacro:m x=\"arg\"/>,${x},<xacro:later/>",
       "arg!,top,L"},
      {"<xacro:macro name=\"m\"><xacro:property name=\"y\" value=\"1\"/></xacro:macro><xacro:m/>${y}",
       "error: undefined xacro property `y`"},
  });
}

std::string prop(const std::string& name, const std::string& value) {
  return "<xacro:property name=\"" + name + "\" value=\"" + value + "\"/>";
}

std::string macro(const std::string& name, const std::string& body, const std::string& params = "") {
  return "<xacro:macro name=\"" + name + "\" params=\"" + params + "\">" + body + "</xacro:macro>";
}

std::string if_true(const std::string& body) { return "<xacro:if value=\"1\">" + body + "</xacro:if>"; }

// Properties are computed when defined, xacro computes them when used: a
// definition that would make the two differ is refused, everything else
// expands as before (quorvel-py/tests/test_xacro_oracle.py runs the same
// patterns through xacro).
TEST(XacroExpand, RedefiningWhatAPropertyWasComputedFromIsRefused) {
  auto rebound = [](const std::string& name) {
    return "error: unsupported xacro construct `<xacro:property>`: property `" + name +
           "` is redefined after another property was computed from it; xacro evaluates properties lazily, so that "
           "property would take the new value";
  };
  auto circular = [](const std::string& name) {
    return "error: unsupported xacro construct `<xacro:property>`: property `" + name +
           "` is computed from its own earlier value; xacro evaluates properties lazily, where this definition is "
           "circular";
  };
  const std::string use_b = "<joint name=\"j\"><origin xyz=\"${b} 0 0\"/></joint>";
  // a0 .. a39, and their sum naming each twice.
  std::string many, sum = "0";
  for (int k = 0; k < 40; ++k) {
    many += prop("a" + std::to_string(k), "1");
    sum += "+a" + std::to_string(k) + "+a" + std::to_string(39 - k);
  }
  check_cases({
      // xacro gives x=10 here.
      {prop("a", "1") + prop("b", "${a*2}") + prop("a", "5") + use_b, rebound("a")},
      // Also when b was used before, and when b is a bare copy of a.
      {prop("a", "1") + prop("b", "${a*2}") + use_b + prop("a", "5"), rebound("a")},
      {prop("a", "1") + prop("b", "${ a }") + prop("a", "5"), rebound("a")},
      {prop("a", "1") + prop("b", "x${a}y") + if_true(prop("a", "2")), rebound("a")},
      {prop("b", "${2*pi}") + prop("pi", "3"), rebound("pi")},
      // Inside a body: a property of the call computed from an outer property
      // or a parameter, which the body then binds itself.
      {prop("a", "1") + macro("m", prop("b", "${a*2}") + prop("a", "5") + use_b) + "<xacro:m/>", rebound("a")},
      {macro("m", prop("b", "${x*2}") + prop("x", "3") + use_b, "x") + "<xacro:m x=\"1\"/>", rebound("x")},
      {prop("p", "x") + prop("p", "${p}y"), circular("p")},
      {prop("a", "1") + prop("a", "${a+1}"), circular("a")},
      {prop("a", "1") + macro("m", prop("a", "${2*a}")) + "<xacro:m/>", circular("a")},
      {macro("m", prop("x", "${x}"), "x") + "<xacro:m x=\"1\"/>", circular("x")},
      // Any of many names, some looked up more than once.
      {many + prop("b", "${" + sum + "}") + prop("a17", "0"), rebound("a17")},
      {many + prop("b", "${" + sum + "}") + prop("b", "${" + sum + "+b}"), circular("b")},
      {many + prop("z", "1") + prop("z", "${z*a0}"), circular("z")},
      // The same text from another property: a now follows c.
      {prop("a", "1") + prop("c", "1") + prop("b", "${a*2}") + prop("a", "${c}") + prop("c", "5"), rebound("c")},
      {prop("a", "1") + prop("b", "${a*2}") + prop("a", "1.0"), rebound("a")},
  });
  check_cases({
      // Redefined before anything was computed from it.
      {prop("a", "1") + prop("a", "5") + prop("b", "${a*2}") + use_b, "<joint name=\"j\"><origin xyz=\"10 0 0\"/></joint>"},
      {prop("a", "1") + if_true(prop("a", "2")) + prop("b", "${a*2}") + "${b}", "4"},
      // Only used in output, which is written at once.
      {prop("a", "1") + "<x v=\"${a}\"/>" + prop("a", "5") + "<y v=\"${a}\"/>", "<x v=\"1\"/><y v=\"5\"/>"},
      // What b was computed from no longer counts once b is redefined.
      {prop("a", "1") + prop("b", "${a*2}") + prop("b", "3") + prop("a", "5") + "${b} ${a}", "3 5"},
      {many + prop("b", "${" + sum + "}") + prop("b", "0") + prop("a0", "2") + prop("a17", "3") + "${b}${a0}${a17}",
       "023"},
      // The same value again, as a constant defined in several included files.
      {prop("M_PI", "3.14") + prop("h", "${M_PI/2}") + prop("M_PI", "3.14") + "${h}", "1.57"},
      {prop("a", "1") + prop("c", "1") + prop("b", "${a*2}") + prop("a", "${c}") + "${b} ${a}", "2 1"},
      // Another name of the same scope.
      {prop("a", "1") + prop("c", "2") + prop("b", "${a*2}") + prop("c", "7") + "${b} ${c}", "2 7"},
      // $$ escapes are not look-ups.
      {prop("a", "1") + prop("b", "$${a}") + prop("a", "5") + "${b}", "${a}"},
      // A body binding a name of its own leaves top-level properties computed
      // from the outer one alone: xacro computes them in the scope they belong to.
      {prop("a", "1") + prop("b", "${a*2}") + macro("m", prop("a", "5") + "${b} ${a}") + "<xacro:m/>", "2 5"},
      {macro("m", prop("x", "3") + "${x}", "x") + "<xacro:m x=\"1\"/>", "3"},
      // A call's properties vanish with it.
      {prop("a", "1") + macro("m", prop("c", "${a*2}") + "${c} ") + "<xacro:m/>" + prop("a", "5") + "<xacro:m/>",
       "2 10 "},
      {macro("m", prop("y", "${x}") + "${y}", "x") + "<xacro:m x=\"1\"/>" + prop("y", "2") + prop("x", "3") + "${y}",
       "12"},
  });
}

TEST(XacroExpand, NestedMacroReplacingAnOuterOneIsRefused) {
  auto shadows = [](const std::string& name, const std::string& outer) {
    return "error: unsupported xacro construct `<xacro:macro>`: macro `" + name + "` defined inside macro `" + outer +
           "` shadows a macro of the same name; xacro keeps a nested definition local to its call";
  };
  const std::string inner = macro("inner", "<x v=\"0.1\"/>");
  const std::string dir = scratch("nested_macro");
  write_file(dir + "/defines_inner.xacro", "<r xmlns:xacro=\"x\">" + macro("inner", "<x v=\"0.2\"/>") + "</r>");
  const std::vector<Case> refused = {
      // xacro gives 0.1 for the last call.
      {inner + macro("outer", macro("inner", "<x v=\"0.2\"/>") + "<xacro:inner/>") + "<xacro:outer/><xacro:inner/>",
       shadows("inner", "outer")},
      {macro("q", "1") + macro("q", "2" + macro("q", "3")) + "<xacro:q/><xacro:q/>", shadows("q", "q")},
      // A macro of an enclosing call counts as outer too.
      {macro("outer", macro("h", "<a/>") + "<xacro:mid/><xacro:h/>") + macro("mid", macro("h", "<b/>") + "<xacro:h/>") +
           "<xacro:outer/>",
       shadows("h", "mid")},
      // A conditional or an include opens no scope of its own.
      {inner + macro("outer", if_true(macro("inner", "<x/>"))) + "<xacro:outer/>", shadows("inner", "outer")},
      {inner + macro("outer", "<xacro:include filename=\"defines_inner.xacro\"/>") + "<xacro:outer/>",
       shadows("inner", "outer")},
  };
  for (const auto& c : refused) EXPECT_EQ(run(c.body, dir), c.expected) << c.body;
  // The same definition again inside a body keeps the outer one, so a later
  // different one is still refused.
  write_file(dir + "/defines_inner_again.xacro", "<r xmlns:xacro=\"x\">" + inner + "</r>");
  const std::vector<Case> same = {
      {inner + macro("outer", "<xacro:include filename=\"defines_inner_again.xacro\"/><xacro:inner/>") +
           "<xacro:outer/><xacro:inner/>",
       "<x v=\"0.1\"/><x v=\"0.1\"/>"},
      {inner + macro("outer", inner + "<xacro:inner/>") + "<xacro:outer/>" +
           macro("other", macro("inner", "<x/>")) + "<xacro:other/>",
       shadows("inner", "other")},
      {inner + macro("outer", macro("inner", "<x v=\"0.1\"/>", "p")) + "<xacro:outer/>", shadows("inner", "outer")},
  };
  for (const auto& c : same) EXPECT_EQ(run(c.body, dir), c.expected) << c.body;
  check_cases({
      {macro("outer", macro("inner", "<x v=\"0.2\"/>") + "<xacro:inner/>") + "<xacro:outer/>", "<x v=\"0.2\"/>"},
      // Each call defines it anew; the one an ended call left behind does not count.
      {macro("outer", macro("inner", "<x v=\"${v}\"/>") + "<xacro:inner/>", "v") +
           "<xacro:outer v=\"1\"/><xacro:outer v=\"2\"/>",
       "<x v=\"1\"/><x v=\"2\"/>"},
      {macro("outer", macro("inner", "1") + "<xacro:inner/>" + macro("inner", "2") + "<xacro:inner/>") + "<xacro:outer/>",
       "12"},
      // At the top level, conditional or not, a definition replaces.
      {inner + "<xacro:inner/>" + macro("inner", "<x v=\"0.2\"/>") + "<xacro:inner/>", "<x v=\"0.1\"/><x v=\"0.2\"/>"},
      {inner + if_true(macro("inner", "<x v=\"0.2\"/>")) + "<xacro:inner/>", "<x v=\"0.2\"/>"},
      // A macro left behind by an ended call, redefined inside its own body
      // while it runs.
      {macro("outer", macro("q", "1" + macro("q", "2"))) + "<xacro:outer/><xacro:q/><xacro:q/>", "12"},
  });
}

TEST(XacroExpand, BlockInsertion) {
  const std::string fwd =
      "<xacro:macro name=\"joint\" params=\"name *origin\"><joint name=\"${name}\"><xacro:insert_block "
      "name=\"origin\"/></joint></xacro:macro>"
      "<xacro:macro name=\"mount\" params=\"*origin\"><xacro:joint name=\"j\"><xacro:insert_block "
      "name=\"origin\"/></xacro:joint></xacro:macro>";
  check_cases({
      // The common idiom: a block forwarded under its own name.
      {fwd + "<xacro:mount><origin xyz=\"${1/2} 0 0\"/></xacro:mount>",
       "<joint name=\"j\"><origin xyz=\"0.5 0 0\"/></joint>"},
      // Forwarded through two levels.
      {fwd + "<xacro:macro name=\"arm\" params=\"*origin\"><xacro:mount><xacro:insert_block "
             "name=\"origin\"/></xacro:mount></xacro:macro><xacro:arm><origin/></xacro:arm>",
       "<joint name=\"j\"><origin/></joint>"},
      // A block whose only content inserts itself resolves to nothing further out.
      {"<xacro:macro name=\"m\" params=\"*b\"><xacro:insert_block name=\"b\"/></xacro:macro>"
       "<xacro:m><xacro:insert_block name=\"b\"/></xacro:m>",
       "error: xacro macro `b`: <xacro:insert_block>: no such block parameter in scope"},
      {"<xacro:insert_block name=\"b\"/>",
       "error: xacro macro `b`: <xacro:insert_block>: no such block parameter in scope"},
      {"<xacro:insert_block/>", "error: malformed XML: <xacro:insert_block> without name="},
      // A block is expanded where it is inserted, in the macro's scopes.
      {"<xacro:macro name=\"m\" params=\"v *b\"><xacro:insert_block name=\"b\"/></xacro:macro>"
       "<xacro:m v=\"in\"><e v=\"${v}\"/></xacro:m>",
       "<e v=\"in\"/>"},
      // Inserting twice expands twice.
      {"<xacro:macro name=\"m\" params=\"*b\"><xacro:insert_block name=\"b\"/><xacro:insert_block "
       "name=\"b\"/></xacro:macro><xacro:m><e/></xacro:m>",
       "<e/><e/>"},
  });
}

// m1 calls m2 ... mN; mN emits a leaf.
std::string macro_chain(int n) {
  std::string s;
  for (int i = n; i >= 1; --i) {
    s += "<xacro:macro name=\"m" + std::to_string(i) + "\">";
    s += i == n ? "<leaf/>" : "<xacro:m" + std::to_string(i + 1) + "/>";
    s += "</xacro:macro>";
  }
  return s + "<xacro:m1/>";
}

// m1 .. mN each take a block *b: mN inserts it; every other mi calls m(i+1)
// with a block of its own (<leafi/>) or, forwarding, with its own b inserted.
std::string block_chain(int n, bool forward) {
  std::string s;
  for (int i = n; i >= 1; --i) {
    const std::string next = "m" + std::to_string(i + 1);
    s += "<xacro:macro name=\"m" + std::to_string(i) + "\" params=\"*b\">";
    if (i == n) {
      s += "<xacro:insert_block name=\"b\"/>";
    } else {
      s += "<xacro:" + next + ">" +
           (forward ? std::string("<xacro:insert_block name=\"b\"/>") : "<leaf" + std::to_string(i) + "/>") +
           "</xacro:" + next + ">";
    }
    s += "</xacro:macro>";
  }
  return s + "<xacro:m1><top/></xacro:m1>";
}

TEST(XacroExpand, NestingLimitIsSixtyFourLevels) {
  EXPECT_EQ(run(macro_chain(64)), "<leaf/>");
  EXPECT_EQ(run(macro_chain(65)), "error: xacro macro `m65`: recursion depth exceeded (64)");
  // Block insertions do not use up the macro levels: the 64th call may insert
  // its block, and a block forwarded through all 64 levels arrives.
  EXPECT_EQ(run(block_chain(64, false)), "<leaf63/>");
  EXPECT_EQ(run(block_chain(64, true)), "<top/>");
  EXPECT_EQ(run(block_chain(65, true)), "error: xacro macro `m65`: recursion depth exceeded (64)");
  // Insertions nest up to the same limit: block k inserts block k+1.
  auto insertion_chain = [](int n) {
    std::string params, args;
    for (int k = 1; k <= n; ++k) {
      params += " *b" + std::to_string(k);
      args += k < n ? "<xacro:insert_block name=\"b" + std::to_string(k + 1) + "\"/>" : std::string("<x/>");
    }
    return "<xacro:macro name=\"m\" params=\"" + params + "\"><xacro:insert_block name=\"b1\"/></xacro:macro>" +
           "<xacro:m>" + args + "</xacro:m>";
  };
  EXPECT_EQ(run(insertion_chain(64)), "<x/>");
  EXPECT_EQ(run(insertion_chain(65)), "error: xacro macro `b65`: recursion depth exceeded (64)");
  EXPECT_EQ(run("<xacro:macro name=\"r\"><xacro:r/></xacro:macro><xacro:r/>"),
            "error: xacro macro `r`: recursion depth exceeded (64)");
  // Recursion through a block bound to a call of the same macro.
  EXPECT_EQ(run("<xacro:macro name=\"m\" params=\"*b\"><xacro:m><xacro:insert_block name=\"b\"/></xacro:m>"
                "</xacro:macro><xacro:m><e/></xacro:m>"),
            "error: xacro macro `m`: recursion depth exceeded (64)");
}

TEST(XacroExpand, DeepNestingAcrossMacrosStaysBounded) {
  // Every macro body holds a chain of elements as deep as the reader allows,
  // with the next call at the bottom: the expander must end in an error, not
  // exhaust the stack.
  const std::size_t depth = quorvel::model::xacro::kMaxElementDepth - 3;
  std::string s;
  for (int i = 64; i >= 1; --i) {
    s += "<xacro:macro name=\"m" + std::to_string(i) + "\">";
    for (std::size_t k = 0; k < depth; ++k) s += "<e>";
    if (i < 64) s += "<xacro:m" + std::to_string(i + 1) + "/>";
    for (std::size_t k = 0; k < depth; ++k) s += "</e>";
    s += "</xacro:macro>";
  }
  const std::string out = run(s + "<xacro:m1/>");
  EXPECT_EQ(out, "error: malformed XML: elements nested deeper than 512 levels during expansion");
}

TEST(XacroExpand, RootAttributesAreSubstitutedAfterTheChildren) {
  auto r = expand(
      "<?xml version=\"1.0\"?>\n<robot name=\"${n}\" xmlns:xacro=\"http://ros.org/wiki/xacro\" "
      "xmlns:g=\"urn:g\" k='${n}-$$'>\n  <xacro:property name=\"n\" value=\"arm\"/>\n  <link name=\"${n}_base\"/>\n"
      "</robot>\n",
      std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(),
            "<?xml version=\"1.0\"?>\n<robot name=\"arm\" xmlns:g=\"urn:g\" k=\"arm-$\">\n  \n  <link "
            "name=\"arm_base\"/>\n</robot>");
  // Reader errors come back unchanged.
  auto bad = expand("<robot>", std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "malformed XML: unterminated element `<robot>` (at byte 7)");
}

TEST(XacroExpand, IncludesResolveAgainstTheIncludingDocument) {
  const std::string dir = scratch("includes");
  write_file(dir + "/top.xacro", "<r/>");
  write_file(dir + "/sub/a.xacro",
             "<r xmlns:xacro=\"x\" ignored=\"${nothing}\"><xacro:property name=\"pa\" value=\"A\"/>"
             "<xacro:include filename=\"b.xacro\"/><from_a/></r>");
  write_file(dir + "/sub/b.xacro",
             "<r xmlns:xacro=\"x\"><xacro:macro name=\"mb\"><xacro:include filename=\"c.xacro\"/></xacro:macro>"
             "</r>");
  write_file(dir + "/sub/c.xacro", "<r><c v=\"${pa}\"/></r>");
  write_file(dir + "/c.xacro", "<r><wrong/></r>");
  write_file(dir + "/self.xacro", "<r xmlns:xacro=\"x\"><xacro:include filename=\"self.xacro\"/></r>");
  write_file(dir + "/bad.xacro", "<r>");
  write_file(dir + "/inner_error.xacro", "<r><e v=\"${undefined_here}\"/></r>");
  write_file(dir + "/latin1.xacro", "<r>\xE9</r>");

  // An include opens no scope; a macro body includes relative to its own document.
  EXPECT_EQ(run("<xacro:include filename=\"sub/a.xacro\"/>${pa}<xacro:mb/>", dir), "<from_a/>A<c v=\"A\"/>");
  const std::vector<Case> errors = {
      {"<xacro:include filename=\"missing.xacro\"/>",
       "error: xacro include `missing.xacro`: No such file or directory (os error 2)"},
      {"<xacro:include filename=\"sub\"/>", "error: xacro include `sub`: Is a directory (os error 21)"},
      // A NUL byte would cut the path short and read another file (sub/c.xacro).
      {"<xacro:include filename=\"sub/c.xacro\0x\"/>"s,
       "error: xacro include `sub/c.xacro\0x`: file name contained an unexpected NUL byte"s},
      {"<xacro:include filename=\"/dev/zero\"/>", "error: xacro include `/dev/zero`: not a regular file"},
      {"<xacro:include filename=\"bad.xacro\"/>",
       "error: xacro include `bad.xacro`: malformed XML: unterminated element `<r>` (at byte 3)"},
      {"<xacro:include filename=\"latin1.xacro\"/>",
       "error: xacro include `latin1.xacro`: stream did not contain valid UTF-8"},
      // Errors while expanding the included content are not wrapped.
      {"<xacro:include filename=\"inner_error.xacro\"/>", "error: undefined xacro property `undefined_here`"},
      {"<xacro:include filename=\"self.xacro\"/>", "error: xacro include `self.xacro`: include depth exceeded (cycle?)"},
      {"<xacro:include filename=\"a.xacro\" ns=\"n\"/>",
       "error: unsupported xacro construct `<xacro:include ns=..>`: namespaced includes are not supported"},
      {"<xacro:include/>", "error: malformed XML: <xacro:include> without filename="},
  };
  for (const auto& c : errors) EXPECT_EQ(run(c.body, dir), c.expected) << c.body;

  // A FIFO with no writer must fail at once instead of blocking.
  ASSERT_EQ(mkfifo((dir + "/pipe.xacro").c_str(), 0600), 0);
  EXPECT_EQ(run("<xacro:include filename=\"pipe.xacro\"/>", dir), "error: xacro include `pipe.xacro`: not a regular file");

  // A macro defined without a base directory includes relative to its caller's.
  write_file(dir + "/sub/calls_m.xacro", "<r xmlns:xacro=\"x\"><xacro:m/></r>");
  EXPECT_EQ(run("<xacro:property name=\"pa\" value=\"Q\"/><xacro:macro name=\"m\"><xacro:include "
                "filename=\"c.xacro\"/></xacro:macro><xacro:include filename=\"" + dir + "/sub/calls_m.xacro\"/>"),
            "<c v=\"Q\"/>");

  // The filename is substituted; without a base directory it is used as written.
  EXPECT_EQ(run("<xacro:property name=\"pa\" value=\"P\"/><xacro:property name=\"d\" value=\"" + dir +
                "/sub\"/><xacro:include filename=\"${d}/c.xacro\"/>"),
            "<c v=\"P\"/>");
}

TEST(XacroExpand, FindLooksInAncestorsAndThePackagePath) {
  const std::string dir = scratch("find");
  fs::create_directories(dir + "/ws/pkg_a/urdf");
  fs::create_directories(dir + "/extra/pkg_b");
  fs::create_directories(dir + "/extra2/pkg_b");
  const std::string base = dir + "/ws/pkg_a/urdf";
  const std::string canon_a = fs::canonical(dir + "/ws/pkg_a").string();
  const std::string canon_b = fs::canonical(dir + "/extra/pkg_b").string();

  EnvVar env("QUORVEL_PACKAGE_PATH", "::" + dir + "/extra:" + dir + "/extra2");
  // pkg_a is an ancestor of the base directory (named pkg_a, no pkg_a inside);
  // pkg_b is found through the environment variable, first entry first.
  EXPECT_EQ(run("<a a=\"$(find pkg_a)\" b=\"$( find  pkg_b )\"/>", base),
            "<a a=\"" + canon_a + "\" b=\"" + canon_b + "\"/>");
  EXPECT_EQ(run("<a a=\"$(find nowhere_pkg)\"/>", base),
            "error: $(find nowhere_pkg): package directory not found (searched the URDF dir's ancestors and "
            "QUORVEL_PACKAGE_PATH) or not valid UTF-8");
  {
    EnvVar unset("QUORVEL_PACKAGE_PATH", std::nullopt);
    EXPECT_EQ(run("<a b=\"$(find pkg_b)\"/>", base).rfind("error: $(find pkg_b): package directory not found", 0),
              0u);
  }
  // A file of that name is not a package directory.
  write_file(dir + "/ws/pkg_a/urdf/pkg_c", "x");
  EXPECT_EQ(run("<a c=\"$(find pkg_c)\"/>", base).rfind("error: $(find pkg_c)", 0), 0u);
  // A NUL byte does not cut the name short to pkg_a.
  EXPECT_EQ(run("<a a=\"$(find pkg_a\0x)\"/>"s, base).rfind("error: $(find pkg_a\0x): package directory"s, 0), 0u);
}

TEST(XacroExpand, MultiFileFixtureMatchesGoldenUrdf) {
  const std::string top = kData + "/ws/arm/urdf/arm.urdf.xacro";
  EnvVar env("QUORVEL_PACKAGE_PATH", kData + "/extra");
  auto r = expand(read_file(top), kData + "/ws/arm/urdf");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::string golden = read_file(kData + "/golden/arm.urdf");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(r.value(), golden);
}

TEST(XacroExpand, ReportsTheFilesItIncluded) {
  // The multi-file fixture: packages found through $(find) (an ancestor and
  // the package path), a plain relative include, and an include nested in a
  // macro of an included file, resolved against that file's directory.
  const std::string base = kData + "/ws/arm/urdf";
  EnvVar env("QUORVEL_PACKAGE_PATH", kData + "/extra");
  const std::string text = read_file(base + "/arm.urdf.xacro");
  std::vector<std::string> included;
  auto r = expand(text, base, included);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), expand(text, base).value());
  const std::string arm = fs::canonical(kData + "/ws/arm").string();
  const std::string gripper = fs::canonical(kData + "/extra/gripper").string();
  const std::vector<std::string> fixture = {arm + "/urdf/common.xacro", base + "/links.xacro",
                                            gripper + "/urdf/gripper.xacro", gripper + "/urdf/finger.xacro"};
  EXPECT_EQ(included, fixture);

  // Each file once, however often it is included; a failed expansion reports
  // what it read before failing, and a file it could not read is not listed.
  const std::string dir = scratch("included");
  write_file(dir + "/a.xacro", "<r xmlns:xacro=\"x\"><xacro:include filename=\"sub/b.xacro\"/></r>");
  write_file(dir + "/sub/b.xacro", "<r><b/></r>");
  const std::string twice = kOpen + "<xacro:include filename=\"a.xacro\"/><xacro:include filename=\"a.xacro\"/>";
  const std::vector<std::string> read = {dir + "/a.xacro", dir + "/sub/b.xacro"};
  included.clear();
  ASSERT_TRUE(expand(twice + "</r>", dir, included).ok());
  EXPECT_EQ(included, read);
  included.clear();
  EXPECT_FALSE(expand(twice + "<xacro:include filename=\"missing.xacro\"/></r>", dir, included).ok());
  EXPECT_EQ(included, read);
}

// Expands the descriptions that an independent xacro implementation also
// expands (quorvel-py/tests/test_xacro_oracle.py compares the two robots).
TEST(XacroExpand, WritesOracleFixtureExpansions) {
  const std::string out_dir = std::string(QUORVEL_TEST_OUT_DIR) + "/xacro_oracle";
  fs::create_directories(out_dir);
  for (const char* rel : {"planar3.urdf.xacro", "scara.urdf.xacro", "ur_like/ur_like.urdf.xacro"}) {
    const std::string path = kData + "/oracle/" + rel;
    auto r = expand(read_file(path), fs::path(path).parent_path().string());
    ASSERT_TRUE(r.ok()) << rel << ": " << r.error().message();
    std::string name = fs::path(rel).filename().string();
    name = name.substr(0, name.find('.'));
    write_file(out_dir + "/" + name + ".urdf", r.value());
  }
}

}  // namespace

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Tiny files whose expansion would grow without bound (exabytes, or 10^9
// macro calls producing nothing) are refused once the budget runs out, long
// before their output fills memory; a megabyte of output is nowhere near it.
TEST(XacroBudget, RunawayExpansionsAreRefused) {
  const std::string dir = scratch("budget");
  const std::string refused =
      "error: expansion exceeds its budget of 67108864 bytes (64 MiB) of text and elements";
  // p9 would be 10^10 bytes.
  std::string properties = "<xacro:property name=\"p0\" value=\"xxxxxxxxxx\"/>";
  for (int k = 1; k <= 9; ++k) {
    properties += "<xacro:property name=\"p" + std::to_string(k) + "\" value=\"" +
                  repeat("${p" + std::to_string(k - 1) + "}", 10) + "\"/>";
  }
  // m7 would write 10^7 links; n9 makes 10^9 calls that write nothing.
  std::string links = "<xacro:macro name=\"m0\"><link name=\"a\"/></xacro:macro>";
  std::string empty = "<xacro:macro name=\"n0\"></xacro:macro>";
  for (int k = 1; k <= 9; ++k) {
    const std::string prev = std::to_string(k - 1);
    links += "<xacro:macro name=\"m" + std::to_string(k) + "\">" + repeat("<xacro:m" + prev + "/>", 10) +
             "</xacro:macro>";
    empty += "<xacro:macro name=\"n" + std::to_string(k) + "\">" + repeat("<xacro:n" + prev + "/>", 10) +
             "</xacro:macro>";
  }
  // Each of 40 files includes the next twice: 2^40 includes.
  for (int k = 0; k < 40; ++k) {
    write_file(dir + "/f" + std::to_string(k) + ".xacro",
               "<r xmlns:xacro=\"x\">" + repeat("<xacro:include filename=\"f" + std::to_string(k + 1) + ".xacro\"/>", 2) +
                   "</r>");
  }
  write_file(dir + "/f40.xacro", "<r><link name=\"a\"/></r>");
  // A 100 MiB include is refused before it is read.
  write_file(dir + "/huge.xacro", "<r>");
  fs::resize_file(dir + "/huge.xacro", std::uintmax_t{100} << 20);
  const std::vector<std::string> bodies = {
      properties,
      links + "<xacro:m7/>",
      empty + "<xacro:n9/>",
      "<xacro:include filename=\"f0.xacro\"/>",
      "<xacro:include filename=\"huge.xacro\"/>",
  };
  for (const std::string& body : bodies) EXPECT_EQ(run(body, dir), refused) << body.substr(0, 200);

  // Far below the budget: a megabyte of text and 10^4 elements.
  const std::string mega = run("<xacro:property name=\"x\" value=\"" + std::string(100000, 'x') + "\"/>" +
                               repeat("<a v=\"${x}\"/>", 10) + links + "<xacro:m4/>");
  EXPECT_EQ(mega.size(), 10 * (100000 + 9) + 10000 * 16);
}

}  // namespace
