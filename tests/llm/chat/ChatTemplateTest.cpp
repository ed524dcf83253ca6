/*
 * Renders chat templates and compares the text, or part of the error message, with what is
 * expected. Whole templates are held against reference files on disk, single language features
 * against tables of short sources, and hostile input against the bounds that must stop it. The
 * tests build an llm::ChatTemplate from a source, a config object or a folder, then call render on
 * it, and a failure reaches them as an llm::Error. A fixed date is passed where the date can show
 * in the output, so results do not change from day to day.
 */
#include "llm/chat/ChatTemplate.h"
#include "llm/Error.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

const std::filesystem::path kTemplates = std::filesystem::path(ONDREL_TESTDATA_DIR) / "chat-templates";

using testfiles::readFile;

std::tm fixedDate()  // the date the reference renderings were made with
{
    // Value initialisation leaves the time at 00:00:00, which the '%c' test relies on. Weekday and
    // day of the year are set by hand because no mktime call derives them here.
    std::tm date{};
    date.tm_year = 2026 - 1900;
    date.tm_mon = 11;
    date.tm_mday = 15;
    date.tm_wday = 2;
    // Counted from zero: 334 days come before December in 2026 and 14 before the 15th, which makes
    // 348.
    date.tm_yday = 348;
    return date;
}

// Every template of the shared folder against every case of cases.json: the
// rendering must equal the reference file byte for byte, and where the
// reference is an error file, rendering must fail with that error.
TEST(ChatTemplate, RendersLikeTheReferenceRenderer)
{
    // Parsed as ordered_json because plain nlohmann::json sorts object keys. The messages go to
    // render in the order of the file, and a template that prints an object shows that order.
    auto cases = nlohmann::ordered_json::parse(readFile(kTemplates / "cases.json"));
    int checked = 0;
    // The keys of special_tokens also name the files: a model's template is its key plus ".jinja",
    // and its references start with the same key. Every model is crossed with every case, so a new
    // model needs a reference for each case.
    for (const auto& [model, tokens] : cases["special_tokens"].items()) {
        nlohmann::json config = nlohmann::json::object();
        for (const auto& [key, value] : tokens.items())
            config[key] = value;
        // The template joins the tokens in one object, so fromConfig sees what it would find in a
        // tokenizer_config.json.
        config["chat_template"] = readFile(kTemplates / (model + ".jinja"));
        auto chat = llm::ChatTemplate::fromConfig(config);
        for (const auto& [name, input] : cases["cases"].items()) {
            SCOPED_TRACE(model + " " + name);
            auto expected = kTemplates / (model + "." + name + ".txt");
            auto error = kTemplates / (model + "." + name + ".error.txt");
            // The presence of an error file decides which outcome is expected; the .txt file is
            // not read in that case.
            if (std::filesystem::exists(error)) {
                std::string message = readFile(error);
                // Drops the newlines that end the file, as the search below would otherwise look
                // for them in the message. For "bad\n" the last other character is at 1 + 1 = 2,
                // so the text is erased from 3 on.
                message.erase(message.find_last_not_of('\n') + 1);
                try {
                    chat.render(input["messages"], input["add_generation_prompt"].get<bool>(), fixedDate());
                    // ADD_FAILURE records the failure without throwing an llm::Error, so the
                    // handler below does not mistake it for the expected one.
                    ADD_FAILURE() << "rendered without the error " << message;
                } catch (const llm::Error& e) {
                    EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
                }
            } else {
                EXPECT_EQ(chat.render(input["messages"], input["add_generation_prompt"].get<bool>(), fixedDate()),
                          readFile(expected));
            }
            // Counted for both outcomes, once per pair of model and case.
            ++checked;
        }
    }
    // Guards against a pass with little or nothing compared: if cases.json lost entries, the loops
    // would just run fewer times. The number is models times cases, so it changes when either is
    // added.
    EXPECT_EQ(checked, 40);
}

// Shared by two tables that read `expected` differently: the whole rendering in
// RendersJinjaLikeJinja2, a part of the error message in ErrorsAreReadable.
struct Case {
    const char* name;
    const char* source;
    const char* expected;
};

// Language behaviour the shared templates do not reach, as jinja2 renders it.
TEST(ChatTemplate, RendersJinjaLikeJinja2)
{
    // Results follow Python where C++ differs: -7 % 3 is 2, because the sign follows the divisor,
    // and 7 / 2 is 3.5. A filter binds tighter than +, so 'a' + 'b' | upper gives "aB". In "break
    // and continue" the loop skips 2 and stops at 5, leaving "0134". Whitespace is part of the
    // expectation: a block tag alone on its line vanishes with its indentation and newline, while
    // a {{ }} tag keeps the indentation before it.
    const Case cases[] = {
        {"whitespace control", "a  {%- if true -%}  b  {%- endif -%}  c", "abc"},
        {"trim and lstrip blocks", "x\n    {% if true %}\n  y\n    {% endif %}\nz", "x\n  y\nz"},
        {"plus keeps indentation", "x\n  {%+ if true %}y{% endif %}", "x\n  y"},
        {"variable tags are not lstripped", "x\n  {{ 'y' }}\n", "x\n  y"},
        {"comments", "a{# note #}b\n{#- strip #}  c", "ab  c"},
        {"lstrip only at line start", "  {% if true %}\n  a\n  {%- endif %}\n  b {% if true %} c {% endif %}\n",
         "  a  b  c "},
        {"loop lines", "{% for m in [1,2] %}\n  {{ m }}\n{% endfor %}\n", "  1\n  2\n"},
        {"loop variables",
         "{% for x in ['a','b','c'] %}{{ loop.index }}{{ x }}{{ loop.revindex0 }}{% if not loop.last %},{% endif %}{% "
         "endfor %}",
         "1a2,2b1,3c0"},
        {"loop filter and else",
         "{% for x in [1,2,3,4] if x is even %}{{ x }}{% else %}none{% endfor %}|{% for x in [] %}{{ x }}{% else "
         "%}none{% endfor %}",
         "24|none"},
        {"break and continue",
         "{% for x in range(10) %}{% if x == 2 %}{% continue %}{% endif %}{% if x == 5 %}{% break %}{% endif %}{{ x "
         "}}{% endfor %}",
         "0134"},
        {"set in loop does not leak", "{% set n = 0 %}{% for x in [1,2] %}{% set n = n + x %}{% endfor %}{{ n }}", "0"},
        {"namespace carries out of loops",
         "{% set ns = namespace(n=0) %}{% for x in [1,2,3] %}{% set ns.n = ns.n + x %}{% endfor %}{{ ns.n }}", "6"},
        {"macro with defaults",
         "{% macro greet(name, p='Hi') %}{{ p }} {{ name }}{% endmacro %}{{ greet('A') }}/{{ greet('B', p='Yo') }}",
         "Hi A/Yo B"},
        {"slicing", "{{ 'abcdef'[1:3] }}{{ 'abcdef'[::-1] }}{{ [1,2,3][-2:] }}{{ 'héllo'[1] }}", "bcfedcba[2, 3]é"},
        {"python str of values", "{{ none }} {{ true }} {{ 1.0 }} {{ 2.5e20 }} {{ [1, 'a', none] }} {{ {'k': 'v'} }}",
         "None True 1.0 2.5e+20 [1, 'a', None] {'k': 'v'}"},
        {"tojson", "{{ {'b': [1, 2.0, 'é\"\\n'], 'a': none} | tojson }}",
         "{\"b\": [1, 2.0, \"é\\\"\\n\"], \"a\": null}"},
        {"tojson indent and sort", "{{ {'b': 1, 'a': [true]} | tojson(indent=2, sort_keys=true) }}",
         "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}"},
        {"string methods",
         "{{ '  x y  '.strip() }}|{{ 'a,b,,c'.split(',') }}|{{ ' a  b '.split() }}|{{ 'abc'.startswith('ab') }}{{ "
         "'abc'.endswith(('x', 'c')) }}",
         "x y|['a', 'b', '', 'c']|['a', 'b']|TrueTrue"},
        {"trim on Unicode spaces and given characters",
         "[{{ ' \u3000x\u00e9\u2003\n' | trim }}|{{ 'x\u00e9a\u00e9x' | trim('x\u00e9') }}|{{ 'abb'.rstrip('b') }}|{{ "
         "' \u00a0a '.lstrip() }}|{{ '\u2003' | trim }}]",
         "[x\u00e9|a|a|a |]"},
        {"numbers from strings",
         "{{ '2.5'|float }} {{ ' 3.75 '|int }} {{ '+1e2'|float }} {{ 'x'|float }} {{ '1e400'|float }} {{ "
         "'-1e-400'|float }} {{ 1.5e3 * 2 }}",
         "2.5 3 100.0 0.0 inf -0.0 3000.0"},
        {"filters",
         "{{ 'Ab'|upper }}{{ 'Ab'|lower }}{{ [3,1,2]|sort|join('-') }}{{ 'a b'|replace(' ', '_') }}{{ x|default('d') "
         "}}{{ '42'|int + 1 }}{{ [1,2]|first }}{{ [1,2]|last }}{{ 7|string|length }}",
         "ABab1-2-3a_bd43121"},
        {"selectattr and map",
         "{% set ms = [{'r': 'u', 'c': 1}, {'r': 'a', 'c': 2}, {'r': 'u', 'c': 3}] %}{{ ms|selectattr('r', 'equalto', "
         "'u')|map(attribute='c')|list }}{{ ms|rejectattr('r', 'equalto', 'u')|map(attribute='c')|join }}",
         "[1, 3]2"},
        {"items and dict methods",
         "{% for k, v in {'a': 1, 'b': 2}|items %}{{ k }}={{ v }};{% endfor %}{% for k, v in {'c': 3}.items() %}{{ k "
         "}}{{ v }}{% endfor %}{{ {'a': 1}.get('z', 'no') }}",
         "a=1;b=2;c3no"},
        {"tests",
         "{{ x is defined }}{{ none is none }}{{ 'a' is string }}{{ {} is mapping }}{{ [] is iterable }}{{ 3 is odd "
         "}}{{ 1 is number }}{{ 'a' is not string }}",
         "FalseTrueTrueTrueTrueTrueTrueFalse"},
        {"in and concatenation",
         "{{ 'b' in 'abc' }}{{ 2 in [1,2] }}{{ 'k' in {'k': 1} }}{{ 'x' not in 'abc' }}{{ 1 ~ 'a' ~ none }}",
         "TrueTrueTrueTrue1aNone"},
        {"operator precedence",
         "{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 7 // 2 }} {{ -7 % 3 }} {{ 2 ** 3 }} {{ 7 / 2 }} {{ 'a' + 'b' | upper }}",
         "7 9 3 2 8 3.5 aB"},
        {"conditional expression", "{{ 'y' if 1 > 2 else 'n' }}{{ 'y' if true }}", "ny"},
        {"undefined prints empty", "[{{ missing }}][{{ missing|length }}][{% for x in missing %}{{ x }}{% endfor %}]",
         "[][0][]"},
        {"missing key is undefined", "{{ {'a': 1}.b is defined }}{{ [1][5] is defined }}", "FalseFalse"},
        {"trailing newline dropped once", "x\n\n", "x\n"},
        {"string escapes", "{{ 'a\\tb\\u00e9\\x41' }}", "a\tbéA"},
        {"block set", "{% set x %}in{{ 1 }}{% endset %}[{{ x }}]", "[in1]"},
        {"generation block", "{% generation %}g{% endgeneration %}", "g"},
    };
    for (const auto& c : cases) {
        llm::ChatTemplate chat(c.source, std::nullopt, std::nullopt);
        try {
            // The sources use no messages and no date, so an empty array does and the date
            // argument is left out.
            EXPECT_EQ(chat.render(nlohmann::ordered_json::array(), false), c.expected) << c.name;
        } catch (const llm::Error& e) {
            // Caught inside the loop so that an error while rendering one case is reported under
            // its name and the remaining cases still run.
            ADD_FAILURE() << c.name << ": " << e.what();
        }
    }
}

TEST(ChatTemplate, ErrorsAreReadable)
{
    // An undefined variable is an error once something is done with it: {{ missing }} prints
    // nothing in the table above, but an attribute of it or a sum with it must fail and name the
    // variable. The macro in the last entry calls itself without end, so a bound on the depth has
    // to stop it before the stack runs out.
    const Case cases[] = {
        {"undefined attribute", "{{ missing.attr }}", "'missing' is undefined"},
        {"undefined in arithmetic", "{{ missing + 1 }}", "'missing' is undefined"},
        {"adding str and int", "{{ 'a' + 1 }}", "TypeError: can only concatenate str"},
        {"raise_exception", "{{ raise_exception('bad roles') }}", "TemplateError: bad roles"},
        {"unknown filter", "{{ 1 | nosuchfilter }}", "No filter named 'nosuchfilter'"},
        {"unclosed block", "{% if true %}x", "TemplateSyntaxError"},
        {"unterminated string", "{{ 'abc }}", "TemplateSyntaxError"},
        {"bad tag", "{% frobnicate %}", "unknown tag 'frobnicate'"},
        {"immutable lists", "{% set l = [] %}{{ l.append(1) }}", "SecurityError"},
        {"set on a dict", "{% set d = {} %}{% set d.x = 1 %}", "non-namespace"},
        {"runaway recursion", "{% macro f() %}{{ f() }}{% endmacro %}{{ f() }}", "RecursionError"},
    };
    for (const auto& c : cases) {
        try {
            // Building and rendering share the try block, so a case passes whichever of the two
            // throws.
            llm::ChatTemplate chat(c.source, std::nullopt, std::nullopt);
            chat.render(nlohmann::ordered_json::array(), false);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const llm::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

// Templates that once crashed the renderer, hung it or exhausted memory (from fuzzing), in
// fixtures/hostile-templates: each renders as Python's jinja2 does where the result fits, and
// otherwise ends in a readable error, quickly.
TEST(ChatTemplate, HostileTemplatesEndInAnErrorOrTheExactResult)
{
    struct Fixture {
        const char* file;
        const char* expected;  // the rendering, or a part of the error message
        bool error;
    };
    // Integers are 64-bit here, unlike Python's, so a result that does not fit must become an
    // OverflowError and never wrap. In "range-extreme-step" the values fall by
    // 4611686018427387904; one more step would give -9223372036854775809, one below the smallest
    // 64-bit integer, so the range has to end without computing it.
    const Fixture fixtures[] = {
        {"slice-extreme-steps", "a|[3]|a|c", false},
        {"exact-extremes", "0|True|4052555153018976267|-9223372036854775808", false},
        {"range-extreme-step", "[9223372036854775807, 4611686018427387903, -1, -4611686018427387905]", false},
        {"add-overflow", "OverflowError", true},
        {"subtract-overflow", "OverflowError", true},
        {"multiply-overflow", "OverflowError", true},
        {"negate-smallest", "OverflowError", true},
        {"floor-divide-smallest", "OverflowError", true},
        {"power-overflow", "OverflowError", true},
        {"abs-smallest", "OverflowError", true},
        {"sum-overflow", "OverflowError", true},
        {"float-to-int-huge", "OverflowError", true},
        {"text-to-int-huge", "OverflowError", true},
        {"range-float-huge", "TypeError: range() needs integers", true},
        {"range-huge", "more than 100000 items", true},
        {"list-repeat-huge", "more than 100000 items", true},
        {"string-repeat-huge", "longer than 16 MB", true},
        {"indent-huge", "longer than 16 MB", true},
        {"tojson-indent-huge", "longer than 16 MB", true},
        {"string-doubling", "longer than 16 MB", true},
        {"output-huge", "the rendered output would be longer than 16 MB", true},
        {"namespace-holds-itself", "a namespace can hold only plain values", true},
        {"namespace-holds-namespace", "a namespace can hold only plain values", true},
        {"values-nested-in-a-loop", "nested more than 64 levels deep", true},
        {"nested-ranges", "does too much work", true},
    };
    const auto dir = std::filesystem::path(ONDREL_LLM_CHAT_FIXTURES) / "hostile-templates";
    for (const auto& f : fixtures) {
        SCOPED_TRACE(f.file);
        try {
            llm::ChatTemplate chat(readFile(dir / (std::string(f.file) + ".jinja")), std::nullopt, std::nullopt);
            const std::string out = chat.render(nlohmann::ordered_json::array(), false);
            // Reports the size and not the text, which could run to megabytes.
            EXPECT_FALSE(f.error) << "rendered " << out.size() << " bytes";
            // For an error fixture `expected` holds a piece of a message, so comparing it with the
            // output would add a second, misleading failure.
            if (!f.error) {
                EXPECT_EQ(out, f.expected);
            }
        } catch (const llm::Error& e) {
            EXPECT_TRUE(f.error) << e.what();
            // Matched as a part, since the message may carry more text around it.
            EXPECT_NE(std::string(e.what()).find(f.expected), std::string::npos) << e.what();
        }
    }
}

// Nesting the parser and renderer would recurse through without end: brackets, blocks, chains of
// operators and signs, list literals. Each is refused when parsed.
TEST(ChatTemplate, DeepNestingIsRefused)
{
    // Far past the bound of 64 levels, and deep enough that a parser taking a stack frame per
    // level without a bound would risk running out of stack.
    const int n = 100'000;
    auto repeat = [](const std::string& s, int count) {
        std::string out;
        for (int i = 0; i < count; ++i)
            out += s;
        return out;
    };
    // The last four look flat but still nest: "1 + 1 + 1" is a sum whose left side is a sum, so a
    // chain of operators, signs, filters or attributes adds one level per link to the tree. They
    // are held to the same bound as brackets and blocks.
    const std::pair<const char*, std::string> sources[] = {
        {"brackets", "{{ " + repeat("(", n) + "1" + repeat(")", n) + " }}"},
        {"lists", "{{ " + repeat("[", n) + repeat("]", n) + " }}"},
        {"blocks", repeat("{% if true %}", n) + repeat("{% endif %}", n)},
        {"operator chain", "{{ 1" + repeat(" + 1", n) + " }}"},
        {"signs", "{{ " + repeat("-", n) + "1 }}"},
        {"filters", "{{ 'a'" + repeat("|trim", n) + " }}"},
        {"attributes", "{{ x" + repeat(".a", n) + " }}"},
    };
    for (const auto& [name, source] : sources) {
        try {
            llm::ChatTemplate(source, std::nullopt, std::nullopt).render(nlohmann::ordered_json::array(), false);
            ADD_FAILURE() << name << ": no error";
        } catch (const llm::Error& e) {
            EXPECT_NE(std::string(e.what()).find("nested more than 64 levels deep"), std::string::npos)
                << name << ": " << e.what();
        }
    }
}

// strftime_now renders its whole result however long the format makes it (Python's strftime has
// no bound), and refuses with a readable error only past the renderer's bound on a text.
TEST(ChatTemplate, StrftimeNowRendersLongResultsWhole)
{
    // Passes the fixed date to render, so that strftime_now has a known day and time to format.
    const auto render = [](const std::string& source) {
        return llm::ChatTemplate(source, std::nullopt, std::nullopt)
            .render(nlohmann::ordered_json::array(), false, fixedDate());
    };
    // '%c' gives 24 characters for this date, so the 80-byte format grows to 960 bytes. A buffer
    // sized from the format, or a small fixed one, would lose the end.
    std::string forty;
    for (int i = 0; i < 40; ++i)
        forty += "Tue Dec 15 00:00:00 2026";
    EXPECT_EQ(render("{{ strftime_now('%c' * 40) }}"), forty);
    EXPECT_EQ(render("{{ strftime_now('%d %b %Y') }}"), "15 Dec 2026");
    // C's strftime returns 0 both for an empty result and for a buffer that is too small, so code
    // that retries with a larger buffer on 0 must tell the two apart.
    EXPECT_EQ(render("[{{ strftime_now('') }}]"), "[]");
    EXPECT_EQ(render("{{ strftime_now('%%') }}"), "%");
    // 24 bytes for every 2 of the format: 12 MB of format would render to 144 MB.
    try {
        // The 12 MB format is itself under the 16 MB bound on a text, so the repetition succeeds
        // and the refusal has to come from strftime_now, as the message checked below says.
        render("{{ strftime_now('%c' * 6000000) }}");
        ADD_FAILURE() << "no error";
    } catch (const llm::Error& e) {
        EXPECT_NE(std::string(e.what()).find("strftime_now would be longer than 16 MB"), std::string::npos) << e.what();
    }
}

TEST(ChatTemplate, ReadsTheConfigForms)
{
    // Covers two forms at once: a token given as an object, whose "content" is the text, and a
    // list of named templates. The default stands second, so taking the first entry would render
    // "tools". nlohmann turns a braced list of string-keyed pairs into an object and other lists
    // into an array, hence the extra level of braces.
    nlohmann::json named = {{"bos_token", {{"content", "<B>"}, {"lstrip", false}}},
                            {"chat_template",
                             {{{"name", "tool_use"}, {"template", "tools"}},
                              {{"name", "default"}, {"template", "{{ bos_token }}{{ eos_token is defined }}"}}}}};
    // The "<B>" comes from the token's content, and "False" from eos_token, which the config does
    // not set.
    EXPECT_EQ(llm::ChatTemplate::fromConfig(named).render(nlohmann::ordered_json::array(), true), "<B>False");
    // A config without a template is no error; hasTemplate tells the caller.
    EXPECT_FALSE(llm::ChatTemplate::fromConfig(nlohmann::json::object()).hasTemplate());
    // A list that has templates but none named "default" is refused, and no other entry is picked
    // in its place.
    nlohmann::json noDefault = {{"chat_template", {{{"name", "tool_use"}, {"template", "x"}}}}};
    EXPECT_THROW(llm::ChatTemplate::fromConfig(noDefault), llm::Error);
}

// A template file beside tokenizer_config.json replaces the config's template;
// the config still gives the tokens.
TEST(ChatTemplate, TemplateFileReplacesTheConfigTemplate)
{
    const testfiles::TemporaryFolder folder("ondrel-chat-template-files");
    const std::filesystem::path& dir = folder.path();
    // Loads the folder again on every call, so each check sees the files as they are at that
    // moment.
    auto render = [&] { return llm::ChatTemplate::load(dir).render(nlohmann::ordered_json::array(), false); };
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before render reads it. The same holds for the writes below.
    std::ofstream(dir / "tokenizer_config.json")
        << R"({"bos_token": "<B>", "chat_template": "config {{ bos_token }}"})";
    EXPECT_EQ(render(), "config <B>");
    // Earlier files stay in place, so each step shows the new file winning over those already
    // there: chat_template.jinja over chat_template.json, and that over the config.
    std::ofstream(dir / "chat_template.json") << R"({"chat_template": "json {{ bos_token }}"})";
    EXPECT_EQ(render(), "json <B>");
    // The newline that ends the file is dropped in rendering, so the expected text has none.
    std::ofstream(dir / "chat_template.jinja") << "jinja {{ bos_token }}\n";
    EXPECT_EQ(render(), "jinja <B>");
    // Without the config the template still loads, but bos_token is undefined and prints as
    // nothing, leaving the space after "jinja".
    std::filesystem::remove(dir / "tokenizer_config.json");
    EXPECT_EQ(render(), "jinja ");
}

}  // namespace
