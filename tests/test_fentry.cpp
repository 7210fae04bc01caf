// File tree nodes: their initial state, the ordering of a folder's list
// (directories first, then names without regard to case), and that a tree
// is destroyed once, node by node, with its root.
#include <gtest/gtest.h>
#include "package/fentry.h"

namespace {

autoptr<a_fentry> node(const char* name, bool dir)
{
    autoptr<a_fentry> n(new a_fentry);
    n->name = name;
    if (dir) n->flags = a_fentry::dirbit;
    return n;
}

TEST(fentry, a_new_node_is_an_empty_file)
{
    a_fentry n;
    EXPECT_EQ(n.parent, nullptr);
    EXPECT_EQ(n.status, 1);
    EXPECT_EQ(n.flags, 0);
    EXPECT_EQ(n.size, 0u);
    EXPECT_EQ(n.crc, 0u);
    EXPECT_EQ(n.usecount, 0);
    EXPECT_STREQ(n.name, "");
    EXPECT_EQ(n.sub.count(), 0);
    EXPECT_FALSE(n.isdir());
}

TEST(fentry, folders_come_first_then_names_without_regard_to_case)
{
    const struct { const char* a; bool adir; const char* b; bool bdir; bool less; bool greater; } cases[] = {
        {"zzz\\", true, "abc", false, true, false},
        {"Readme.txt", false, "readme.TXT", false, false, false},
        {"A.pbo", false, "b.pbo", false, true, false},
        {"a.pbo", false, "B.pbo", false, true, false},
        {"addons2\\", true, "addons\\", true, true, false},
        {"ab\\", true, "abc\\", true, true, false},
        {"a_b\\", true, "ab\\", true, true, false},
        {"[x", false, "Zx", false, true, false},   // letters fold down: '[' (91) is below 'z'
        {"abc", false, "abcd", false, true, false},
        {"", true, "a\\", true, true, false},
        {"\xc3\xa9.pbo", false, "z.pbo", false, false, true},   // bytes compare unsigned
        {"data\\", true, "data", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        autoptr<a_fentry> a = node(c.a, c.adir), b = node(c.b, c.bdir);
        EXPECT_EQ(*a < *b, c.less);
        EXPECT_EQ(*b < *a, c.greater);
    }
}

TEST(fentry, sorted_insertion_keeps_equal_names_in_order)
{
    a_fentry dir;
    const struct { const char* name; bool dir; } adds[] = {
        {"readme.TXT", false}, {"data", false}, {"Readme.txt", false}, {"data\\", true},
        {"README.txt", false}, {"b.pbo", false}, {"A.pbo", false}, {"zzz\\", true},
    };
    for (const auto& a : adds) dir.sub.sortinsert(node(a.name, a.dir));
    std::vector<std::string> names;
    for (int i = 0; i < dir.sub.count(); i++) names.push_back((const char*)dir.sub[i]->name);
    EXPECT_EQ(names, (std::vector<std::string>{"data\\", "zzz\\", "A.pbo", "b.pbo", "data",
                                               "readme.TXT", "Readme.txt", "README.txt"}));
}

// Every node of a three-level tree holds a share of one text; when the
// root goes, every share is given back exactly once.
TEST(fentry, destroying_the_root_destroys_every_node_once)
{
    NSTR tag("node");
    tag += "!";   // a counted block of its own, not a literal's
    const int base = tag.refcount();
    int nodes = 0;
    {
        autoptr<a_fentry> root(node("", true));
        root->sparetext = tag;
        nodes++;
        for (int i = 0; i < 3; i++) {
            autoptr<a_fentry> d = node(("d" + std::to_string(i) + "\\").c_str(), true);
            d->parent = root.get();
            d->sparetext = tag;
            nodes++;
            for (int j = 0; j < 4; j++) {
                autoptr<a_fentry> f = node(("f" + std::to_string(j)).c_str(), false);
                f->parent = d.get();
                f->sparetext = tag;
                d->sub.sortinsert(f);
                nodes++;
            }
            root->sub.sortinsert(d);
        }
        EXPECT_EQ(tag.refcount(), base + nodes);
        EXPECT_EQ(root->sub[1]->sub[2].refcount(), 1);
    }
    EXPECT_EQ(tag.refcount(), base);
}

}
