/*
 * Tests TomlDocument, a TOML editor that keeps its source text, and read_toml_strict, with toml++
 * as the reference parser throughout. Corpus texts and their variants must parse and render back
 * byte for byte, and their string values must match what toml++ reads. Randomly built and randomly
 * mutated texts widen those checks. Edit tests reach keys through index_mut, write strings, and
 * compare the full rendered text with an expected one. They also check reshaped() and that the
 * output parses again to the same text. Large-table tests repeat lookups, duplicate refusals and
 * edits on tables with hundreds of children.
 */
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "toml/document.hpp"
#include "toml/strict_reader.hpp"

namespace kiv {
namespace {

// A corpus of varied TOML: every form the editor has to keep byte for byte.
const std::vector<std::string>& corpus() {
    // A function-local static, built on the first call and shared by every test that calls corpus
    // or corpus_variants. It spans empty and whitespace-only text, comment-only text and text with
    // no final line break. It also covers quoted, literal, dotted and numeric keys, inline and
    // nested tables, arrays of tables, integers in several bases, inf and nan, date-times, all
    // four string forms and non-ASCII UTF-8.
    static const std::vector<std::string> texts = {
        "",
        "\n",
        "   \t",
        "# only a comment",
        "a = 1",
        "a=1\nb =2\nc= 3\n",
        "# KIV secrets\n\n[credentials.default.token_payload]\naccess_token = \"a\" # note\n"
        "updated_at = \"2024-01-01T00:00:00Z\"\nrefresh_token = 'r'\n\n# trailing\n",
        "[credentials]\nmine = { token_payload = { access_token = \"x\", refresh_token = \"y\" } "
        "}\n"
        "theirs = {client_credentials = {client_id = \"id\", client_secret = \"s\"}}\n",
        "credentials.a.token_payload.access_token = \"x\"\ncredentials.b.client_credentials = "
        "{ client_id = \"c\" , client_secret = \"d\" }\n",
        "  [ credentials . \"my cred\" . token_payload ]  # indented header\n"
        "    access_token   =   \"t\"\t# tab before comment\n",
        "[[fruit]]\nname = \"apple\"\n[fruit.physical]\ncolor = \"red\"\n[[fruit.variety]]\n"
        "name = \"red delicious\"\n\n[[fruit]]\nname = \"banana\"\n",
        "s1 = \"basic \\\"quoted\\\" \\\\ \\u00e9 \\U0001F600 \\t\"\n"
        "s2 = 'C:\\path\\literal'\n"
        "s3 = \"\"\"\nmulti\nline \\\n    continued\"\"\"\n"
        "s4 = '''\nraw\n  text with ''two'' quotes'''\n"
        "s5 = \"\"\"ends with quotes\"\"\"\"\"\n"
        "s6 = ''''one quote inside''''\n",
        "int = +99\nhex = 0xDEAD_beef\noct = 0o755\nbin = 0b1101\nflt = -3.14e+2\n"
        "inf1 = inf\nnan1 = -nan\nbool = true\nodt = 1979-05-27 07:32:00Z\n"
        "ldt = 1979-05-27T00:32:00.999999\nld = 1979-05-27\nlt = 07:32:00\n",
        "arr = [ 1, 2, 3 ]\nnested = [[1, 2], [\"a\", 'b'], [ { x = 1 } ]]\n"
        "multi = [\n  \"a\", # first ]\n  \"b]\",\n  '''c''',\n]\n",
        "\"quoted key\" = 1\n'literal key' = 2\n\"\" = 3\n\"a.b\" = 4\n1234 = 5\n-_- = 6\n",
        "a . b . c = 1\na.b . d = 2\na . e = { f . g = 3 }\n",
        "[a]\nb.c = 1\n[a.b.d]\ne = 2\n",
        "[x.y.z.w]\n[x]\nv = 1\n",
        "[a]\nx = 1\n\n\n[b]\n# comment only\n\n[c]",
        "key = \"value\" # comment at EOF without line break",
        "empty = {}\nspaced = {   }\ndeep = {a={b={c={}}}}\n",
        "[table]\nk = \"v\"\n[[aot]]\n[[aot]]\nk = 1\n[aot.sub]\nk = 2\n",
        "date = 2024-06-01T12:00:00+02:00 # offset\nstr = \"2024-06-01T12:00:00Z\"\n",
        "a = \"\\u0000\\u001F\\\"\"\n",
        "unicode = \"\xc3\xa9t\xc3\xa9 \xe2\x82\xac\"\n\"cl\xc3\xa9\" = 'v\xc3\xa9'\n",
    };
    return texts;
}

// The corpus with every line break as CRLF, with a byte-order mark, and without the last line
// break.
std::vector<std::string> corpus_variants() {
    // Each corpus text yields three or four entries here. For example "a = 1" gives itself, an
    // identical CRLF copy (it has no line break) and a copy with a byte-order mark.
    std::vector<std::string> out;
    for (const auto& t : corpus()) {
        out.push_back(t);
        std::string crlf;
        for (char c : t) {
            // A carriage return goes in before each line feed, including those inside multi-line
            // strings. The corpus has no carriage returns of its own, so none ends up doubled.
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        out.push_back(crlf);
        // The byte-order mark bytes sit before the first key or comment, and render must return
        // them unchanged.
        out.push_back("\xEF\xBB\xBF" + t);
        // Applies only to texts ending in a line feed. "\n" becomes "", which repeats the corpus's
        // own empty text.
        if (!t.empty() && t.back() == '\n') out.push_back(t.substr(0, t.size() - 1));
    }
    return out;
}

// Visits the string values of a toml++ table that the editor can reach through tables and inline
// tables (not through arrays).
void each_string(
    const toml::table& t, std::vector<std::string>& path,
    const std::function<void(const std::vector<std::string>&, const std::string&)>& f) {
    // path is shared by every level of the recursion. It holds the keys from the root to the entry
    // being visited.
    for (const auto& [k, v] : t) {
        // str() gives the key's name without quotes, which is the form the tests pass to
        // TomlItem::get.
        path.emplace_back(k.str());
        // An array is neither a string nor a table, so arrays and arrays of tables are skipped
        // with everything inside them.
        if (const auto* s = v.as_string()) f(path, s->get());
        if (const auto* sub = v.as_table()) each_string(*sub, path, f);
        // Popping restores path for the next sibling, so each call leaves path as it found it.
        path.pop_back();
    }
}

// Covers every corpus variant, including CRLF text, a byte-order mark and a missing final line
// break.
TEST(TomlDocument, RendersEveryCorpusTextBackByteForByte) {
    for (const auto& text : corpus_variants()) {
        // Attaches the text being checked to any failure reported in this iteration.
        SCOPED_TRACE(text);
        // The result converts to false on failure and carries error().message(); otherwise ->
        // reaches the document.
        auto doc = TomlDocument::parse(text);
        ASSERT_TRUE(doc) << doc.error().message();
        EXPECT_EQ(doc->render(), text);
    }
}

// For every string toml++ finds through tables, the document must find a string with equal
// contents at the same key path.
TEST(TomlDocument, ReadsStringsAsTomlppDoes) {
    int checked = 0;
    for (const auto& text : corpus_variants()) {
        SCOPED_TRACE(text);
        auto doc = TomlDocument::parse(text);
        ASSERT_TRUE(doc);
        const auto reference = toml::parse(text);
        std::vector<std::string> path;
        each_string(reference, path, [&](const std::vector<std::string>& p, const std::string& s) {
            // A path is walked through the root item with get. An empty optional means a key was
            // missing or its item cannot hold children.
            std::optional<TomlItem> item = doc->root();
            for (const auto& k : p) {
                // Once the item is empty it stays empty for the remaining keys of the path.
                if (item) item = item->get(k);
            }
            // A path the document cannot follow is skipped and is not counted in checked.
            if (!item) return;  // inside an array of tables
            // An ASSERT here returns only from the lambda, so a failure skips this string, and the
            // walk moves on to the next one.
            ASSERT_TRUE(item->is_string()) << p.back();
            EXPECT_EQ(item->as_string(), s) << p.back();
            ++checked;
        });
    }
    EXPECT_GT(checked, 50);  // the walk did reach the strings
}

// Random documents put together from pieces of every form; those toml++ accepts must render back
// unchanged and read their strings as toml++ does.
TEST(TomlDocument, RandomDocumentsRoundTrip) {
    // Keys cover bare, quoted, literal, non-ASCII, dotted with and without spaces, and numeric
    // forms. Some combinations repeat a key or clash with a header, and toml++ then refuses the
    // text.
    const std::vector<std::string> keys = {
        "a",     "b",       "key_1", "\"quoted key\"", "'lit'", "\"\xc3\xa9\"", "x.y",
        "x . z", "\"a.b\"", "1"};
    // Values include escaped quotes, multi-line strings with a line-ending backslash, arrays
    // holding a comment or a quoted bracket, and nested inline tables.
    const std::vector<std::string> values = {"1",
                                             "-2.5e3",
                                             "true",
                                             "\"s\\\"\"",
                                             "'l'",
                                             "\"\"\"\nml\\\n  x\"\"\"",
                                             "'''\nml''\n'''",
                                             "[1, 2]",
                                             "[\n  1, # c ]\n  2,\n]",
                                             "{ a = 1, b = \"x\" }",
                                             "{}",
                                             "{a.b={c='d'}}",
                                             "1979-05-27 07:32:00Z",
                                             "inf",
                                             "0x1f",
                                             "\"\"",
                                             "[[1], [\"]\"]]"};
    const std::vector<std::string> blanks = {"", " ", "  ", "\t"};
    // One comment holds header-like text, which must stay comment text and not open a table.
    const std::vector<std::string> comments = {"", " # c", "\t# [x] = 1", "#"};
    // A fixed seed makes the 3000 texts the same on every run, so a failing text can be
    // reproduced.
    std::mt19937 rng(20240601);
    // The bounds are inclusive, so any index from 0 to size-1 can come up. The reference returned
    // points into v.
    auto pick = [&](const std::vector<std::string>& v) -> const std::string& {
        return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
    };
    int accepted = 0;
    for (int n = 0; n < 3000; ++n) {
        const bool crlf = n % 3 == 0;
        std::string text;
        const int lines = std::uniform_int_distribution<int>(1, 12)(rng);
        for (int i = 0; i < lines; ++i) {
            // Draws 0 to 5. Cases 0, 1 and 2 each take one sixth, and the default key-value line
            // takes the other half.
            switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
                case 0:
                    text += pick(blanks) + pick(comments);
                    break;
                case 1:
                    // A table header with optional blanks inside the brackets, followed by an
                    // optional comment.
                    text += "[" + pick(blanks) + pick(keys) + pick(blanks) + "]" + pick(comments);
                    break;
                case 2:
                    // Array-of-tables headers get blanks only before the brackets, never inside
                    // them.
                    text += pick(blanks) + "[[" + pick(keys) + "]]" + pick(comments);
                    break;
                default:
                    text += pick(blanks) + pick(keys) + pick(blanks) + "=" + pick(blanks) +
                            pick(values) + pick(blanks) + pick(comments);
            }
            // Lines are always separated. Only odd n adds a line break after the last line, so
            // endings without one are tested too.
            if (i + 1 < lines || n % 2) text += "\n";
        }
        if (crlf) {
            std::string out;
            for (char c : text) {
                // Converted after the text is built, so line feeds inside multi-line strings and
                // arrays become CRLF as well.
                if (c == '\n') out += '\r';
                out += c;
            }
            text = out;
        }
        // toml++ decides which texts are valid. parse_error is what toml::parse throws on invalid
        // text.
        toml::table reference;
        try {
            reference = toml::parse(text);
        } catch (const toml::parse_error&) {
            // A text toml++ refuses must be refused by the document too. continue then skips the
            // render checks.
            EXPECT_FALSE(TomlDocument::parse(text)) << text;
            continue;
        }
        // Counts only texts that reach the render and string checks.
        ++accepted;
        SCOPED_TRACE(text);
        auto doc = TomlDocument::parse(text);
        ASSERT_TRUE(doc) << doc.error().message();
        EXPECT_EQ(doc->render(), text);
        std::vector<std::string> path;
        each_string(reference, path, [&](const std::vector<std::string>& p, const std::string& s) {
            std::optional<TomlItem> item = doc->root();
            for (const auto& k : p) {
                if (item) item = item->get(k);
            }
            // Unlike the corpus test, a path the document cannot follow is not flagged. Any item
            // it does reach must hold the same string.
            if (item) {
                EXPECT_EQ(item->as_string(), s);
            }
        });
    }
    // Guards against a generator whose texts toml++ mostly refuses, which would leave the round
    // trip barely tested.
    EXPECT_GT(accepted, 300);  // enough of the random texts were valid TOML
}

TEST(TomlDocument, RefusesInvalidToml) {
    // Each text breaks one rule. They cover a missing value, a duplicate key or table, an
    // unterminated string, a trailing comma in an inline table, and two pairs on one line. Also a
    // lone carriage return, a dotted-key table and an array of tables later redefined by a header,
    // an unknown escape, month 13, and an invalid UTF-8 byte.
    const std::string texts[] = {
        "a = ",
        "a = 1\na = 2\n",
        "[a]\n[a]\n",
        "a = \"unterminated\n",
        "a = { b = 1, }\n",
        "a = 1 b = 2\n",
        "a = 1\r",
        "a.b = 1\n[a]\n",
        "[[a]]\n[a]\n",
        "a = \"\\q\"\n",
        "a = 1979-13-01\n",
        "a = \"\xff\"\n",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        auto doc = TomlDocument::parse(text);
        ASSERT_FALSE(doc);
        // Every refusal must give a message carrying a "(line " position.
        EXPECT_NE(doc.error().message().find("(line "), std::string::npos) << doc.error().message();
    }
}

TEST(TomlDocument, LookupsByKind) {
    // One item of each kind. imp exists only because the [imp.sub] header implies it.
    auto doc = TomlDocument::parse(
        "s = \"x\"\nn = 1\narr = [1]\nit = { k = 'v' }\n[t]\n[[aot]]\n[imp.sub]\n");
    ASSERT_TRUE(doc);
    // The root item is used further down for index_mut, which inserts missing keys, while doc->get
    // only reads.
    auto root = doc->root();
    EXPECT_TRUE(doc->get("s")->is_string());
    EXPECT_EQ(doc->get("s")->as_string(), "x");
    EXPECT_FALSE(doc->get("n")->is_string());
    // as_string on a non-string returns nullopt rather than failing.
    EXPECT_EQ(doc->get("n")->as_string(), std::nullopt);
    EXPECT_TRUE(doc->get("arr")->is_array());
    EXPECT_TRUE(doc->get("it")->is_inline_table());
    EXPECT_EQ(doc->get("it")->get("k")->as_string(), "v");
    EXPECT_TRUE(doc->get("t")->is_table());
    // A table known only through a deeper header still reports is_table.
    EXPECT_TRUE(doc->get("imp")->is_table());
    EXPECT_TRUE(doc->get("aot")->is_array_of_tables());
    EXPECT_FALSE(doc->get("missing"));
    EXPECT_FALSE(doc->get("s")->get("x"));  // not table-like

    // Indexing for writing: nothing on values and arrays of tables.
    for (const char* k : {"s", "n", "arr", "aot"}) {
        SCOPED_TRACE(k);
        EXPECT_FALSE(root.index_mut(k)->index_mut("x"));
    }
    // A missing key gets an empty item, which the non-inserting lookups treat as absent and
    // rendering leaves out.
    auto fresh = root.index_mut("t")->index_mut("fresh");
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->is_empty());
    // get treats an empty item as absent.
    EXPECT_FALSE(doc->get("t")->get("fresh"));
    // A second index_mut returns the same placeholder, still empty, and creates no duplicate.
    EXPECT_TRUE(root.index_mut("t")->index_mut("fresh")->is_empty());
    // The unfilled placeholder is left out, so the render equals the input exactly.
    EXPECT_EQ(doc->render(),
              "s = \"x\"\nn = 1\narr = [1]\nit = { k = 'v' }\n[t]\n[[aot]]\n[imp.sub]\n");
}

// One edit test. name also picks out the in_place cases, and expected is the whole render after
// edit runs.
struct EditCase {
    std::string name;
    std::string input;
    std::function<void(TomlDocument&)> edit;
    std::string expected;
};

// Sets the string at a path of keys, indexing for writing all the way.
std::function<void(TomlDocument&)> set(std::vector<std::string> path, std::string value) {
    // path and value are captured by copy, so the returned function does not depend on its
    // arguments.
    return [path, value](TomlDocument& doc) {
        std::optional<TomlItem> item = doc.root();
        for (const auto& k : path) {
            // index_mut creates missing tables and keys as it goes. It returns empty where the
            // current item is a value or an array.
            item = item->index_mut(k);
            // On failure this returns from the lambda before set_string, and gtest records the
            // failure.
            ASSERT_TRUE(item) << k;
        }
        // The expected outputs show that any earlier form, such as a literal or multi-line string,
        // is rewritten as a basic quoted string.
        item->set_string(value);
    };
}

std::function<void(TomlDocument&)> both(std::function<void(TomlDocument&)> a,
                                        std::function<void(TomlDocument&)> b) {
    // a runs before b. Keys added by both appear in that order, as with updated_at before
    // refresh_token.
    return [a, b](TomlDocument& doc) {
        a(doc);
        b(doc);
    };
}

TEST(TomlDocument, EditsChangeOnlyWhatTheyTouch) {
    // tp is the token path shared by most cases. at appends one leaf key to a copy of it.
    const std::vector<std::string> tp = {"credentials", "c", "token_payload"};
    auto at = [&](std::string k) {
        auto p = tp;
        p.push_back(std::move(k));
        return p;
    };
    // The cases fix where new keys go: after the table's last key with its indentation, and before
    // trailing blank and comment lines. They also show how inline tables and dotted keys grow,
    // that CRLF is reused, and what happens when a table, inline table or array of tables holds
    // the target key.
    const EditCase cases[] = {
        {"replace keeps key form, spacing and comment",
         "# head\n\n[credentials.c.token_payload]\n  access_token   =  'old' # keep\n\n# tail\n",
         set(at("access_token"), "new"),
         "# head\n\n[credentials.c.token_payload]\n  access_token   =  \"new\" # keep\n\n# tail\n"},
        {"new keys go after the table's last key, before its trailing lines",
         "[credentials.c.token_payload]\n    access_token = \"a\"\n\n# about other\n[other]\nx = "
         "1\n",
         both(set(at("updated_at"), "u"), set(at("refresh_token"), "r")),
         "[credentials.c.token_payload]\n    access_token = \"a\"\n    updated_at = \"u\"\n"
         "    refresh_token = \"r\"\n\n# about other\n[other]\nx = 1\n"},
        {"new key right after a header with no keys",
         "[credentials.c.token_payload]\n# nothing yet\n", set(at("access_token"), "a"),
         "[credentials.c.token_payload]\naccess_token = \"a\"\n# nothing yet\n"},
        {"inline table: replace and append",
         "[credentials]\nc = { token_payload = { access_token = \"a\", x = 1 } } # c\n",
         both(set(at("access_token"), "b"), set(at("updated_at"), "u")),
         "[credentials]\nc = { token_payload = { access_token = \"b\", x = 1, updated_at = \"u\" } "
         "}"
         " # c\n"},
        {"empty inline table", "[credentials]\nc = { token_payload = {} }\n",
         set(at("access_token"), "a"),
         "[credentials]\nc = { token_payload = { access_token = \"a\" } }\n"},
        {"missing entry created as nested inline tables on its own line",
         "[credentials]\nother = { token_payload = {} }\n\n[profiles.p]\n",
         both(set(at("access_token"), "a"), set(at("updated_at"), "u")),
         "[credentials]\nother = { token_payload = {} }\n"
         "c = { token_payload = { access_token = \"a\", updated_at = \"u\" } }\n\n[profiles.p]\n"},
        {"missing entry under a table implied by headers gets the table's own header",
         "[credentials.other.token_payload]\naccess_token = \"o\"\n[profiles.p]\nx = 1\n",
         set(at("access_token"), "a"),
         "[credentials.other.token_payload]\naccess_token = \"o\"\n\n[credentials]\n"
         "c = { token_payload = { access_token = \"a\" } }\n\n[profiles.p]\nx = 1\n"},
        {"dotted keys: a new key is written with the dotted path next to its siblings",
         "credentials.c.token_payload.access_token = \"a\"\nz = 1\n",
         both(set(at("access_token"), "b"), set(at("updated_at"), "u")),
         "credentials.c.token_payload.access_token = \"b\"\n"
         "credentials.c.token_payload.updated_at = \"u\"\nz = 1\n"},
        {"dotted keys inside an inline table",
         "[credentials]\nc = { token_payload.access_token = \"a\", client = 1 }\n",
         set(at("updated_at"), "u"),
         "[credentials]\nc = { token_payload.access_token = \"a\", token_payload.updated_at = "
         "\"u\", client = 1 }\n"},
        {"CRLF line breaks are kept and used for new lines",
         "[credentials.c.token_payload]\r\naccess_token = \"a\"\r\n",
         both(set(at("access_token"), "b"), set(at("refresh_token"), "r")),
         "[credentials.c.token_payload]\r\naccess_token = \"b\"\r\nrefresh_token = \"r\"\r\n"},
        {"no line break at the end of the file",
         "[credentials.c.token_payload]\naccess_token = \"a\" # end", set(at("updated_at"), "u"),
         "[credentials.c.token_payload]\naccess_token = \"a\" # end\nupdated_at = \"u\"\n"},
        {"all string forms are replaced by a basic string",
         "[credentials.c.token_payload]\naccess_token = '''\nx'''\nrefresh_token = \"\"\"y\"\"\"\n",
         both(set(at("access_token"), "a"), set(at("refresh_token"), "r")),
         "[credentials.c.token_payload]\naccess_token = \"a\"\nrefresh_token = \"r\"\n"},
        {"keys and texts that need quoting and escapes", "[credentials]\n",
         set({"credentials", "my cred.é", "token_payload", "access_token"},
             "q\"b\\n\nt\tc\x01\x7f"),
         "[credentials]\n\"my cred.é\" = { token_payload = { access_token = "
         "\"q\\\"b\\\\n\\nt\\tc\\u0001\\u007F\" } }\n"},
        {"a value of another kind is replaced in place",
         "[credentials.c.token_payload]\naccess_token = 12 # n\nupdated_at = 2024-01-01T00:00:00Z\n"
         "refresh_token = [1, 2]\n",
         both(set(at("access_token"), "a"),
              both(set(at("updated_at"), "u"), set(at("refresh_token"), "r"))),
         "[credentials.c.token_payload]\naccess_token = \"a\" # n\nupdated_at = \"u\"\n"
         "refresh_token = \"r\"\n"},
        {"a table in place of a value is removed and the value added",
         "[credentials.c.token_payload]\nx = 1\n[credentials.c.token_payload.refresh_token]\n"
         "deep = 1\n[other]\n",
         set(at("refresh_token"), "r"),
         "[credentials.c.token_payload]\nx = 1\nrefresh_token = \"r\"\n[other]\n"},
        {"an inline table in place of a value is replaced in place",
         "[credentials.c.token_payload]\nrefresh_token = { a = 1 } # c\n",
         set(at("refresh_token"), "r"),
         "[credentials.c.token_payload]\nrefresh_token = \"r\" # c\n"},
        {"an array of tables replaced by a value",
         "[[arr]]\n[arr.t.x]\nk = 1\n[[arr]]\n[arr.t.y]\n", set({"arr"}, "unused"),
         "arr = \"unused\"\n"},
        {"new root key in an empty file", "", set({"k"}, "v"), "k = \"v\"\n"},
    };
    // The cases whose edits only write strings over existing values; every other one adds or
    // removes keys or tables.
    const std::set<std::string_view> in_place = {
        "replace keeps key form, spacing and comment",
        "all string forms are replaced by a basic string",
        "a value of another kind is replaced in place",
        "an inline table in place of a value is replaced in place",
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = TomlDocument::parse(c.input);
        ASSERT_TRUE(doc) << doc.error().message();
        // A freshly parsed document starts out not reshaped.
        EXPECT_FALSE(doc->reshaped());
        c.edit(*doc);
        const std::string out = doc->render();
        // The whole render is compared, so any stray change outside the edit fails the case.
        EXPECT_EQ(out, c.expected);
        // Writing a string over an existing item of any kind, even an inline table, keeps the
        // shape. Adding or removing keys or tables reshapes.
        EXPECT_EQ(doc->reshaped(), !in_place.contains(c.name));
        // The result is valid TOML and parses again to the same text.
        auto again = TomlDocument::parse(out);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->render(), out);
    }
}

// Sections an edit does not touch are written out as they were read, in one piece; a section an
// edit touches, however it reaches it (a value, an inline table, a dotted key, a removal), is
// written from its pieces. Every edit here lands in the middle of the document.
TEST(TomlDocument, EditsInTheMiddleReachTheirSection) {
    std::string text;
    // Twelve sections s0 to s11, each with a plain key, an inline table and a dotted key,
    // separated by blank lines.
    for (int i = 0; i < 12; ++i) {
        const std::string n = std::to_string(i);
        text +=
            "[s" + n + "]\nk = \"v" + n + "\"\ni = { a = \"x" + n + "\" }\nd.t.x = " + n + "\n\n";
    }
    // from is the exact text the edit changes and to is its replacement. Every path starts in s6,
    // in the middle.
    const struct {
        const char* name;
        std::vector<std::string> path;
        const char* from;  // what the edit changes in the text
        const char* to;
    } cases[] = {
        {"a value", {"s6", "k"}, "k = \"v6\"", "k = \"new\""},
        {"a value in an inline table", {"s6", "i", "a"}, "{ a = \"x6\" }", "{ a = \"new\" }"},
        {"a key added to an inline table",
         {"s6", "i", "b"},
         "{ a = \"x6\" }",
         "{ a = \"x6\", b = \"new\" }"},
        {"a dotted table replaced by a value", {"s6", "d", "t"}, "d.t.x = 6\n", "d.t = \"new\"\n"},
        {"an inline table replaced by a value", {"s6", "i"}, "{ a = \"x6\" }", "\"new\""},
        {"a key added after the section's keys",
         {"s6", "z"},
         "d.t.x = 6\n",
         "d.t.x = 6\nz = \"new\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case parses its own copy, so edits do not carry over between cases.
        auto doc = TomlDocument::parse(text);
        ASSERT_TRUE(doc) << doc.error().message();
        set(c.path, "new")(*doc);
        std::string expected = text;
        // The search starts at the [s6] header, so the one expected substitution lands in section
        // 6.
        const std::size_t at = expected.find(c.from, expected.find("[s6]"));
        ASSERT_NE(at, std::string::npos);
        // Apart from that one substitution, expected is the original text. Every untouched section
        // must come out unchanged.
        expected.replace(at, std::string_view(c.from).size(), c.to);
        const std::string out = doc->render();
        EXPECT_EQ(out, expected);
        auto again = TomlDocument::parse(out);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->render(), out);
    }
}

TEST(TomlDocument, ImplicitTableHeaderGoesAfterItsLastSubTable) {
    // z.t is only implied by [z.t.x] and [z.t.y], which [mid] separates. [arr.t.x] belongs to the
    // array arr and not to z.
    auto doc = TomlDocument::parse("[[arr]]\n[arr.t.x]\n[z.t.x]\nk = 1\n[mid]\n[z.t.y]\n[end]\n");
    ASSERT_TRUE(doc);
    // Setting z.t.new needs a [z.t] header. The expected text places it after [z.t.y], with blank
    // lines around it, before [end].
    doc->root().index_mut("z")->index_mut("t")->index_mut("new")->set_string("v");
    EXPECT_EQ(doc->render(),
              "[[arr]]\n[arr.t.x]\n[z.t.x]\nk = 1\n[mid]\n[z.t.y]\n\n[z.t]\nnew = \"v\"\n\n"
              "[end]\n");
    // toml++ confirms that the new key belongs to z.t and that z.t.x.k kept its value.
    const auto parsed = toml::parse(doc->render());
    EXPECT_EQ(parsed["z"]["t"]["new"].value<std::string>(), "v");
    EXPECT_EQ(parsed["z"]["t"]["x"]["k"].value<int64_t>(), 1);
}

// Tables past the size where children are looked up by key: every lookup, refusal and edit must
// give what it gives in a small table.
std::string many_credentials(int n) {
    // For n = 2 this gives "# many", then [credentials.c0.token_payload] with access_token "a0",
    // then the same for c1 with "a1". credentials is only implied by these headers.
    std::string text = "# many\n";
    for (int i = 0; i < n; ++i) {
        const std::string k = std::to_string(i);
        text += "[credentials.c" + k + ".token_payload]\naccess_token = \"a" + k + "\"\n";
    }
    return text;
}

// A multi-line string's room is bounded by its closing quotes: escaped quotes, quotes before the
// closing three and escapes that shrink must all still fit and read as toml++ reads them.
TEST(TomlDocument, MultiLineStringsReadWhole) {
    // a holds an escaped quote before two plain quotes, then an escaped backslash. b opens with
    // two extra quotes and closes with two before the final three. c ends a line with a backslash.
    // The comment after it holds three quotes that must not open a string.
    const std::string text =
        "a = \"\"\"x\\\"\"\"y\\\\\"\"\"\nb = \"\"\"\"\"q\"\"\"\"\"\n"
        "c = \"\"\"\\u00e9\\U0001F600 \\\n   z\"\"\"\n# after \"\"\" in a comment\nd = 1\n";
    auto doc = TomlDocument::parse(text);
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(doc->render(), text);
    const auto reference = toml::parse(text);
    // Each of the three strings must equal what toml++ reads.
    for (const char* k : {"a", "b", "c"}) {
        ASSERT_TRUE(doc->get(k)) << k;
        EXPECT_EQ(doc->get(k)->as_string(), reference[k].value<std::string>()) << k;
    }
    // The decoded value of a shows that the escaped quote and the two quotes after it are content,
    // not a closing.
    EXPECT_EQ(doc->get("a")->as_string(), "x\"\"\"y\\");
    EXPECT_EQ(doc->get("b")->as_string(), "\"\"q\"\"");
}

TEST(TomlDocument, LargeTablesFindEveryKey) {
    // 300 implied credentials, followed by a [top] table with keys k0 to k49.
    const std::string text = many_credentials(300) + "[top]\n" + [] {
        std::string keys;
        for (int i = 0; i < 50; ++i)
            keys += "k" + std::to_string(i) + " = \"v" + std::to_string(i) + "\"\n";
        return keys;
    }();
    auto doc = TomlDocument::parse(text);
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(doc->render(), text);
    auto credentials = doc->get("credentials");
    ASSERT_TRUE(credentials);
    // Probes the first, last and middle children and a few low indexes.
    for (int i : {0, 7, 8, 9, 150, 299}) {
        auto token = credentials->get("c" + std::to_string(i));
        ASSERT_TRUE(token) << i;
        EXPECT_EQ(token->get("token_payload")->get("access_token")->as_string(),
                  "a" + std::to_string(i));
    }
    // c300 is one past the last child. "c" is a prefix of every child's key but is not a key
    // itself.
    EXPECT_FALSE(credentials->get("c300"));
    EXPECT_FALSE(credentials->get("c"));
    EXPECT_EQ(doc->get("top")->get("k49")->as_string(), "v49");
    // k50 is one past the last key of top.
    EXPECT_FALSE(doc->get("top")->get("k50"));
}

TEST(TomlDocument, LargeTablesRefuseDuplicates) {
    // The repeated key comes long after the table has grown past the scan.
    EXPECT_FALSE(TomlDocument::parse(many_credentials(100) + "[credentials.c42.token_payload]\n"));
    // This header names access_token, which already holds a string there, so it cannot become a
    // table.
    EXPECT_FALSE(TomlDocument::parse(many_credentials(100) +
                                     "[credentials.c99.token_payload.access_token]\n"));
    // A table implied by a header may still be defined later, however large its parent.
    EXPECT_TRUE(TomlDocument::parse(many_credentials(100) + "[credentials.c99]\nx = 1\n"));
    std::string keys = "[t]\n";
    // Forty plain keys under [t]; the text is reused for the three checks below.
    for (int i = 0; i < 40; ++i) keys += "k" + std::to_string(i) + " = 1\n";
    EXPECT_FALSE(TomlDocument::parse(keys + "k3 = 2\n"));
    // k39 holds an integer, so a dotted key cannot extend it into a table.
    EXPECT_FALSE(TomlDocument::parse(keys + "k39.x = 2\n"));
    // A key not already in t is accepted.
    EXPECT_TRUE(TomlDocument::parse(keys + "k40 = 2\n"));
}

TEST(TomlDocument, LargeTablesTakeEdits) {
    const std::string text = many_credentials(200);
    auto doc = TomlDocument::parse(text);
    ASSERT_TRUE(doc);
    // A new credential under a table implied by 200 headers, an edit of the last one, and a
    // key added to a table that then has more keys than the scan covers.
    auto credentials = doc->root().index_mut("credentials");
    // Builds new, token_payload and access_token under credentials, all created by the chain.
    credentials->index_mut("new")
        ->index_mut("token_payload")
        ->index_mut("access_token")
        ->set_string("n");
    auto last = credentials->index_mut("c199")->index_mut("token_payload");
    last->index_mut("access_token")->set_string("edited");
    // Twelve new keys on c199's table, pushing it past the number of keys the scan covers.
    for (int i = 0; i < 12; ++i) last->index_mut("x" + std::to_string(i))->set_string("y");
    EXPECT_EQ(credentials->get("new")->get("token_payload")->get("access_token")->as_string(), "n");
    EXPECT_EQ(last->get("x11")->as_string(), "y");
    // A table with an index replaced by a value: its old keys are gone with it.
    credentials->index_mut("c5")->set_string("flat");
    // get on the string item returns empty, so the old token_payload is gone.
    EXPECT_FALSE(credentials->get("c5")->get("token_payload"));

    const std::string out = doc->render();
    const auto parsed = toml::parse(out);
    EXPECT_EQ(parsed["credentials"]["new"]["token_payload"]["access_token"].value<std::string>(),
              "n");
    EXPECT_EQ(parsed["credentials"]["c199"]["token_payload"]["access_token"].value<std::string>(),
              "edited");
    EXPECT_EQ(parsed["credentials"]["c199"]["token_payload"]["x11"].value<std::string>(), "y");
    EXPECT_EQ(parsed["credentials"]["c5"].value<std::string>(), "flat");
    EXPECT_EQ(parsed["credentials"]["c198"]["token_payload"]["access_token"].value<std::string>(),
              "a198");
    // 200 original children plus new. c5 still counts, now as a string.
    EXPECT_EQ(parsed["credentials"].as_table()->size(), 201u);
    // The new credential's table header comes after the last of the 200 sub-tables.
    EXPECT_GT(out.find("[credentials]\n"), out.find("[credentials.c199.token_payload]"));
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// The strict reading that serves the file readers, against toml++ on the corpus and on random
// edits of it: whatever it accepts, toml++ accepts with equal values; whatever toml++ refuses,
// the document refuses too.
TEST(TomlStrictReading, AgreesWithTomlppOnTheCorpusAndRandomEdits) {
    // The pieces are syntax characters, control bytes, a lone surrogate escape, unknown escapes,
    // the largest signed 64-bit integer and a byte that is invalid UTF-8. Inserted at random, they
    // push texts in and out of validity.
    const std::vector<std::string> pieces = {
        "\"",    "'",      "\\",  "[",       "]",        "{",
        "}",     "=",      ",",   ".",       "#",        "\n",
        "\r",    "\t",     " ",   "a",       "1",        "0",
        "-",     "e",      "u",   "x",       "\xc3\xa9", "\x01",
        "\x7f",  "\"\"\"", "'''", "\\u00e9", "\\uD800",  "\\e",
        "\\x41", "true",   "[[",  "]]",      "a.b",      "9223372036854775807",
        "\xff"};
    std::vector<std::string> texts = corpus_variants();
    // A longer document with nested headers, arrays with trailing commas and integers, added as
    // one more text to mutate.
    texts.push_back(
        "default_profile_name = \"p3\"\n[profiles.p1]\napi_url = \"https://api.example.com/\"\n"
        "[profiles.p1.applications.pytarsk]\njyx_url = \"http://127.0.0.1:5000\"\n"
        "[auth_servers.s]\nclient_id = \"c\"\nscopes = [\"openid\", \"email\",]\n"
        "[credentials.c.token_payload]\naccess_token = \"a\"\nexpires_in = 3600\n"
        "[credentials.e.externally_managed]\ncommand = 'x'\nargs = [\"-v\", '''y''']\n"
        "timeout_seconds = 0\nn = -12\nb = [true, false, [1, [\"x\"]]]\n");
    // Fixed seed, so the mutated texts are the same on every run.
    std::mt19937 rng(20261216);
    // Inclusive of n. pick(t.size()) can therefore point at the end of the text, and pick(2) gives
    // 0, 1 or 2.
    auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n)(rng);
    };
    int strict_accepted = 0, compared = 0;
    // texts grows inside the loop, so the original count is fixed first. Mutants are not mutated
    // again.
    const std::size_t originals = texts.size();
    for (std::size_t i = 0; i < originals; ++i) {
        for (int m = 0; m < 300; ++m) {
            // Each mutant starts from its original text.
            std::string t = texts[i];
            // One to three edits per mutant.
            for (int edits = 1 + static_cast<int>(pick(2)); edits > 0; --edits) {
                const std::size_t at = pick(t.size());
                const std::string& piece = pieces[pick(pieces.size() - 1)];
                switch (pick(2)) {
                    case 0:
                        t.insert(at, piece);
                        break;
                    case 1:
                        // Erases 1 to 4 bytes. The erase is skipped when at is at the end of the
                        // text.
                        if (at < t.size()) t.erase(at, 1 + pick(3));
                        break;
                    default:
                        // Replaces one byte, or appends when at is at the end of the text.
                        t.replace(at, at < t.size() ? 1 : 0, piece);
                }
            }
            texts.push_back(std::move(t));
        }
    }
    for (const auto& text : texts) {
        // Stays empty when toml++ refuses the text.
        std::optional<toml::table> reference;
        try {
            reference = toml::parse(text);
        } catch (const toml::parse_error&) {
        }
        ++compared;
        auto strict = read_toml_strict(text);
        if (strict) {
            ++strict_accepted;
            ASSERT_TRUE(reference) << "accepted what toml++ refuses:\n" << text;
            // The strict reader's table must equal the one toml++ builds, compared with
            // toml::table's ==.
            ASSERT_TRUE(*strict == *reference) << text;
        }
        // Refusal by toml++ must mean refusal by the document, whether or not the strict reader
        // took the text.
        if (!reference) {
            EXPECT_FALSE(TomlDocument::parse(text)) << text;
        }
    }
    EXPECT_GT(compared, 10000);
    // Ensures the mutations left enough texts inside the strict subset for the equality check to
    // matter.
    EXPECT_GT(strict_accepted, 1000);  // the edits left enough texts inside the subset
}

// Valid text outside the strict subset still reads through toml++, with the same values.
TEST(TomlStrictReading, LeavesTheRestToTomlpp) {
    // Each text lies outside the strict subset: floats, dates, hex, a plus sign, underscores,
    // negative zero, a line break in an inline table, an empty key, arrays of tables, an integer
    // past 64 bits, and tables reopened or extended.
    const std::string outside[] = {
        "a = 1.5",
        "a = 1979-05-27",
        "a = 0x10",
        "a = +1",
        "a = 1_000",
        "a = -0",
        "a = { b = 1,\n c = 2 }",
        "\"\" = 1",
        "a = [{ x = 1 }]",
        "a = 12345678901234567890",
        "[x.y]\n[x]\ny.z = 1",
        "a.b = 1\n[a.c]",
    };
    for (const auto& text : outside) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(read_toml_strict(text));
        // Acceptance is measured, not assumed. The document must follow toml++ either way.
        bool tomlpp_accepts = true;
        try {
            (void)toml::parse(text);
        } catch (const toml::parse_error&) {
            tomlpp_accepts = false;
        }
        EXPECT_EQ(static_cast<bool>(TomlDocument::parse(text)), tomlpp_accepts);
    }
    // Mixed arrays, escapes, a dotted key under a header, and a multi-line string with a leading
    // line break and two quotes before its closing. All of these lie inside the subset.
    auto inside =
        read_toml_strict("a = [1, -2, true, 'x', \"\\u00e9\"]\n[t]\nb.c = \"\"\"\nq\"\"\"\"\"");
    ASSERT_TRUE(inside);
    // The reference text writes the same values in plain form. The multi-line string's first line
    // break is dropped and its two extra quotes are kept.
    EXPECT_TRUE(*inside ==
                toml::parse("a = [1, -2, true, 'x', \"\\u00e9\"]\n[t]\nb.c = \"q\\\"\\\"\""));
}

}  // namespace
}  // namespace kiv
