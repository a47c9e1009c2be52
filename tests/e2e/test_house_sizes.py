"""tools/house/sizes: the function and file length checker of the tree."""

import os
import subprocess
import sys

import pytest

SIZES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "house", "sizes")


def run(paths, *args, cwd):
    p = subprocess.run([sys.executable, SIZES, *args, *paths], cwd=cwd, capture_output=True,
                       text=True, timeout=60)
    return p.returncode, p.stdout.splitlines()


def listing(tmp_path, text):
    """Every function the checker sees in text: (line, name, length)."""
    (tmp_path / "a.cpp").write_text(text)
    rc, out = run(["a.cpp"], "--function-lines", "0", cwd=tmp_path)
    found = []
    for line in out:
        where, rest = line.split(": ", 1)
        name, length = rest.split(" is ")
        found.append((int(where.split(":")[1]), name, int(length.split()[0])))
    assert rc == (1 if found else 0)
    return found


# Each fixture lists the functions it holds; braces hidden in literals and
# comments, and braces that open no function, must change nothing.
CASES = {
    "literals and comments": ("""\
int f() {
    const char* a = "}}} \\" {";
    char b = '}', c = '\\'', d = '{';
    // } a closing brace in a comment
    /* { and another
       } over two lines */
    auto r = R"x(} )" { )x";
    auto r2 = u8R"(
    }
    )";
    long n = 1'000'000 + 0xFF'FF;
    return '{';
}
int g() { return 0; }
""", [(1, "f", 13), (14, "g", 1)]),
    "preprocessor lines": ("""\
#define OPEN {
#define CLOSE(x) \\
    }
void h() {
#if 0
#endif
}
""", [(4, "h", 4)]),
    "scopes": ("""\
namespace a::b {
namespace {
void free1(int x) {
    if (x) {
        for (;;) { break; }
    }
    while (x) { --x; }
}
}  // namespace
class Foo : public Base<int> {
public:
    Foo(int a) : a_(a), b_{a}, c_({1, 2}) {
        run();
    }
    int get() const noexcept { return a_; }
    auto trailing() -> std::vector<int> { return {}; }
    std::function<void(int)> cb_ = [](int v) { use(v); };
    int table_[2] = {1, 2};
    struct Inner {
        void deep() {}
    };
private:
    int a_{0};
};
template <typename T>
T Foo::made(T v) requires std::integral<T> {
    return v;
}
const auto kPick = [](int v) {
    return v + 1;
};
const std::map<std::string, int> kTable = {
    {"one", 1},
    {"two", 2},
};
enum class Kind : int { one, two };
extern "C" {
int c_api(void) { return 1; }
}
bool Foo::operator==(const Foo& o) const {
    return a_ == o.a_;
}
}  // namespace a::b
""", [(3, "free1", 6), (12, "Foo", 3), (15, "get", 1), (16, "trailing", 1), (17, "cb_", 1),
      (20, "deep", 1), (25, "Foo::made", 4), (29, "kPick", 3), (38, "c_api", 1),
      (40, "Foo::operator==", 3)]),
}


@pytest.mark.parametrize("name", list(CASES))
def test_functions_found_with_their_lengths(tmp_path, name):
    text, expected = CASES[name]
    assert listing(tmp_path, text) == expected


def test_lambdas_and_local_classes_count_towards_their_function(tmp_path):
    text = """\
void outer() {
    auto inner = [](int v) {
        struct Local { int get() { return 1; } };
        return v;
    };
    inner(1);
}
"""
    assert listing(tmp_path, text) == [(1, "outer", 7)]


def test_long_functions_and_files_are_reported_and_fail(tmp_path):
    src = tmp_path / "src" / "part"
    src.mkdir(parents=True)
    body = "".join("    x += %d;\n" % k for k in range(5))
    (src / "long.cpp").write_text("int longOne(int x) {\n" + body + "    return x;\n}\n"
                                  "int shortOne() { return 0; }\n")
    (src / "big.h").write_text("// filler\n" * 12)
    (src / "notes.txt").write_text("{\n" * 50)
    rc, out = run(["src"], "--function-lines", "6", "--file-lines", "10", cwd=tmp_path)
    assert rc == 1
    assert out == ["src/part/big.h:1: file is 12 lines (over 10)",
                   "src/part/long.cpp:1: longOne is 8 lines (over 6)"]
    # At the limit itself nothing is reported.
    rc, out = run(["src"], "--function-lines", "8", "--file-lines", "12", cwd=tmp_path)
    assert (rc, out) == (0, [])
