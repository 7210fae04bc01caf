// Tests of the growable array and the shared pointer: growth figures,
// shrinking that releases what only the array held, ordered and stable
// insertion, and objects destroyed exactly once.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <vector>
#include "base/autoptr.h"
#include "base/narray.h"
#include "base/nstr.h"

namespace {

// Counts live objects and records the order of destruction.
struct tracked {
    // Objects still alive; the fixture's TearDown requires this to be back at zero.
    static int live;
    // Ids in order of destruction, so tests can check both how often and in what order objects
    // die.
    static std::vector<int> gone;
    int key;
    int id;
    tracked(int key, int id = 0) : key(key), id(id) { live++; }
    // With no copy constructor, an object can have two holders only through a shared pointer, so
    // the counts below measure sharing alone.
    tracked(const tracked&) = delete;
    ~tracked()
    {
        live--;
        gone.push_back(id);
    }
    bool operator<(const tracked& o) const { return key < o.key; }
};
int tracked::live = 0;
std::vector<int> tracked::gone;

class narrayobjects : public ::testing::Test {
protected:
    void SetUp() override
    {
        tracked::live = 0;
        tracked::gone.clear();
    }
    // Every object made in a test must be gone by its end, whatever the arrays and pointers did
    // with it.
    void TearDown() override { EXPECT_EQ(tracked::live, 0); }
    static int timesgone(int id) { return static_cast<int>(std::count(tracked::gone.begin(), tracked::gone.end(), id)); }
};

using trackedarray = narray<autoptr<tracked>>;

void fill(trackedarray& a, int n)
{
    // Indexing one past the end lengthens the array, so this fills an empty array from nothing.
    for (int i = 0; i < n; i++) a[i] = autoptr<tracked>(new tracked(i, i));
}

std::vector<int> ids(trackedarray& a)
{
    std::vector<int> r;
    // -1 marks an empty slot.
    for (int i = 0; i < a.count(); i++) r.push_back(a[i] ? a[i]->id : -1);
    return r;
}

std::vector<int> values(narray<int>& a)
{
    std::vector<int> r;
    for (int i = 0; i < a.count(); i++) r.push_back(a[i]);
    return r;
}

TEST(narray, capacity_follows_the_growth_figures)
{
    struct row {
        const char* name;
        std::vector<int> counts;      // count(n) calls in order
        std::vector<int> capacities;  // capacity after each call
    };
    // The rows trace these rules: empty storage first grows to 64; beyond the capacity it doubles;
    // when doubling is still short, the capacity becomes the count plus 16. So 1 then 300 gives
    // 64, then 316 because 128 < 300. 257 after 128 gives 273 because 256 < 257. 100 from empty
    // gives 116.
    const row rows[] = {
        {"first storage is 64", {1}, {64}},
        {"64 still fits", {64}, {64}},
        {"doubling", {1, 65}, {64, 128}},
        {"doubling twice", {1, 65, 129}, {64, 128, 256}},
        {"doubling not enough", {1, 300}, {64, 316}},
        {"first storage not enough", {65}, {81}},
        {"257 after 128 skips doubling", {1, 65, 257}, {64, 128, 273}},
        {"shrinking keeps storage", {100, 0, 50}, {116, 116, 116}},
        {"zero allocates nothing", {0}, {0}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        narray<NSTR> a;
        for (size_t i = 0; i < r.counts.size(); i++) {
            EXPECT_EQ(a.count(r.counts[i]), r.counts[i]);
            EXPECT_EQ(a.count(), r.counts[i]);
            EXPECT_EQ(a.cap, r.capacities[i]);
        }
        // There is no storage exactly when the capacity is zero.
        EXPECT_EQ(a.data == nullptr, a.cap == 0);
    }
}

TEST(narray, indexing_past_the_end_lengthens)
{
    narray<NSTR> a;
    // Reading a[5] on an empty array makes it six long, with first storage of 64. The in-range
    // reads below leave the count alone.
    EXPECT_TRUE(a[5].isempty());
    EXPECT_EQ(a.count(), 6);
    EXPECT_EQ(a.cap, 64);
    for (int i = 0; i < 6; i++) EXPECT_TRUE(a[i].isempty());
    EXPECT_EQ(a.count(), 6);
    a[6] = "x";
    EXPECT_EQ(a.count(), 7);
    EXPECT_STREQ(a[6], "x");
}

TEST(narray, growth_shares_rather_than_copies)
{
    narray<NSTR> a;
    NSTR keep[64];
    for (int i = 0; i < 64; i++) {
        keep[i] = std::to_string(i).c_str();
        a[i] = keep[i];
    }
    // block() identifies the string's storage, so it can be compared after the array grows.
    const void* blk = keep[10].block();
    a.count(65);
    EXPECT_EQ(a.cap, 128);
    // After growing from 64 to 128, the element still uses keep[10]'s block, and the count is 2,
    // not 3: the old slot's hold passed to the new slot instead of being copied.
    EXPECT_EQ(a[10].block(), blk);
    EXPECT_EQ(keep[10].refcount(), 2);
    EXPECT_TRUE(a[64].isempty());
}

TEST_F(narrayobjects, growth_destroys_no_object)
{
    trackedarray a;
    fill(a, 64);
    a.count(200);
    // 200 is more than double 64, so the capacity becomes 200 + 16.
    EXPECT_EQ(a.cap, 216);
    EXPECT_EQ(tracked::live, 64);
    // A count of 1 each: the moved objects were neither copied nor released.
    for (int i = 0; i < 64; i++) EXPECT_EQ(a[i].refcount(), 1);
    for (int i = 64; i < 200; i++) EXPECT_FALSE(a[i]);
}

TEST_F(narrayobjects, shrinking_releases_objects_held_only_there)
{
    trackedarray a;
    fill(a, 10);
    autoptr<tracked> held3 = a[3], held7 = a[7];
    // Shrinking to zero keeps the 64 slots of storage but drops the array's hold on all ten
    // objects. Only 3 and 7, which the locals hold, survive.
    a.count(0);
    EXPECT_EQ(a.cap, 64);
    EXPECT_EQ(tracked::live, 2);
    EXPECT_EQ(held3.refcount(), 1);
    for (int id = 0; id < 10; id++) EXPECT_EQ(timesgone(id), id == 3 || id == 7 ? 0 : 1);
    a.count(10);
    // Growing back gives empty slots, not the old pointers.
    for (int i = 0; i < 10; i++) EXPECT_FALSE(a[i]);
}

TEST(narray, shrinking_resets_strings_and_scalars)
{
    narray<NSTR> s;
    NSTR keep("kept");
    s[0] = "a";
    s[1] = keep;
    EXPECT_EQ(keep.refcount(), 2);
    s.count(1);
    // Cutting to one element released the string at index 1.
    EXPECT_EQ(keep.refcount(), 1);
    s.count(2);
    EXPECT_TRUE(s[1].isempty());

    narray<int> n;
    for (int i = 0; i < 5; i++) n[i] = i + 1;
    n.count(2);
    n.count(5);
    // The cut-off ints come back as 0, not as their old values.
    EXPECT_EQ(values(n), (std::vector<int>{1, 2, 0, 0, 0}));

    narray<bool> b;
    for (int i = 0; i < 3; i++) b[i] = true;
    b.count(0);
    b.count(3);
    for (int i = 0; i < 3; i++) EXPECT_FALSE(b[i]);
}

TEST(narray, insert_places_the_value_at_its_position)
{
    struct row {
        const char* name;
        std::vector<int> before;
        int pos;
        std::vector<int> after;
    };
    const row rows[] = {
        {"into empty", {}, 0, {9}},
        {"at the front", {1, 2}, 0, {9, 1, 2}},
        {"in the middle", {1, 2}, 1, {1, 9, 2}},
        {"at the end appends", {1, 2}, 2, {1, 2, 9}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        narray<int> a;
        for (size_t i = 0; i < r.before.size(); i++) a[static_cast<int>(i)] = r.before[i];
        // insert returns the slot it filled; a position equal to the count appends.
        int* p = a.insert(r.pos, 9);
        EXPECT_EQ(p, &a[r.pos]);
        EXPECT_EQ(values(a), r.after);
    }
}

// The inserted value may be an element of the same full array, whose storage
// moves during the insertion.
TEST_F(narrayobjects, inserting_an_element_of_the_same_full_array_is_safe)
{
    trackedarray a;
    fill(a, 64);
    EXPECT_EQ(a.cap, 64);
    // With all 64 slots full, a[63] refers into the storage that this insert replaces. The value
    // must still arrive: both ends hold object 63 with a count of 2, and no object was made or
    // lost.
    a.insert(0, a[63]);
    EXPECT_EQ(a.cap, 128);
    EXPECT_EQ(a.count(), 65);
    EXPECT_EQ(a[0]->id, 63);
    EXPECT_EQ(a[64]->id, 63);
    EXPECT_EQ(a[0].refcount(), 2);
    EXPECT_EQ(a[1]->id, 0);
    EXPECT_EQ(tracked::live, 64);
}

TEST_F(narrayobjects, remove_closes_the_gap_and_releases_the_last_reference)
{
    struct row {
        const char* name;
        int pos;
        bool heldelsewhere;
        std::vector<int> after;
        int destroyed;   // id destroyed, or -1
    };
    const row rows[] = {
        {"middle, last reference", 1, false, {0, 2}, 1},
        {"middle, held elsewhere", 1, true, {0, 2}, -1},
        {"first", 0, false, {1, 2}, 0},
        {"last", 2, false, {0, 1}, 2},
        {"past the end", 3, false, {0, 1, 2}, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // SetUp runs once per test, so the record of destructions is cleared for each row.
        tracked::gone.clear();
        {
            trackedarray a;
            fill(a, 3);
            autoptr<tracked> other;
            // A second hold, so that the removal must not destroy the object.
            if (r.heldelsewhere) other = a[r.pos];
            a.remove(r.pos);
            EXPECT_EQ(ids(a), r.after);
            EXPECT_EQ(tracked::gone, r.destroyed < 0 ? std::vector<int>{} : std::vector<int>{r.destroyed});
            // Removal never shrinks the storage.
            EXPECT_EQ(a.cap, 64);
            if (r.pos < 3) {
                EXPECT_FALSE(a.data[2]);   // the vacated slot is empty again
            }
            // A count of 1 everywhere: the elements shifted left were moved, not copied.
            for (int i = 0; i < a.count(); i++) EXPECT_EQ(a[i].refcount(), 1);
        }
        // Once the array and `other` have left scope, each of the three objects has died exactly
        // once, whether the removal or the scope end destroyed it.
        for (int id = 0; id < 3; id++) EXPECT_EQ(timesgone(id), 1);
    }
}

TEST(narray, sortinsert_keeps_ascending_order)
{
    struct row {
        const char* name;
        std::vector<int> inserted;
        std::vector<int> result;
    };
    const row rows[] = {
        {"one", {5}, {5}},
        {"ascending", {1, 2, 3}, {1, 2, 3}},
        {"descending", {3, 2, 1}, {1, 2, 3}},
        {"mixed", {4, 1, 3, 5, 2, 0}, {0, 1, 2, 3, 4, 5}},
        {"duplicates", {2, 1, 2, 1, 3}, {1, 1, 2, 2, 3}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        narray<int> a;
        for (int v : r.inserted) {
            // sortinsert returns the slot it filled, checked through the value that slot holds.
            int* p = a.sortinsert(v);
            EXPECT_EQ(*p, v);
        }
        EXPECT_EQ(values(a), r.result);
    }
}

// Objects that compare equal keep the order in which they were inserted;
// the pointers sort by the objects they point at. Appending all and
// sorting once gives the same array, each object still held once.
TEST_F(narrayobjects, sortinsert_and_sort_are_stable)
{
    struct row {
        const char* name;
        std::vector<int> keys;
    };
    std::vector<int> many;
    // 300 keys, each from 0 to 10, so every value recurs many times.
    for (int i = 0; i < 300; i++) many.push_back((i * 7919) % 11);
    const row rows[] = {
        {"equal to two goes after both", {1, 1, 1}},
        {"equal among others", {2, 1, 3, 2, 1, 2}},
        {"into one", {0, 0}},
        {"300 keys of 11 values", many},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        trackedarray a;
        std::vector<std::pair<int, int>> want;
        for (size_t i = 0; i < r.keys.size(); i++) {
            int id = static_cast<int>(i);
            // Each insert must return the new element, recognised by its id.
            autoptr<tracked>* p = a.sortinsert(autoptr<tracked>(new tracked(r.keys[i], id)));
            EXPECT_EQ((*p)->id, id);
            want.push_back({r.keys[i], id});
        }
        // The expected order is by key, and among equal keys by insertion order, which stable_sort
        // keeps from the order of the ids.
        std::stable_sort(want.begin(), want.end(),
                         [](const std::pair<int, int>& x, const std::pair<int, int>& y) { return x.first < y.first; });
        std::vector<std::pair<int, int>> got;
        for (int i = 0; i < a.count(); i++) got.push_back({a[i]->key, a[i]->id});
        EXPECT_EQ(got, want);

        trackedarray b;
        // Each id is the index at which that object went in, so b holds the objects in insertion
        // order before it is sorted.
        for (int i = 0; i < a.count(); i++) b[a[i]->id] = a[i];   // back in insertion order
        b.sort();
        EXPECT_EQ(ids(b), ids(a));
        // A count of 2: one hold in a and one in b. The sort moved elements without copying them.
        for (int i = 0; i < b.count(); i++) EXPECT_EQ(b[i].refcount(), 2);
    }
}

TEST_F(narrayobjects, destroying_the_array_destroys_each_object_once_last_to_first)
{
    {
        autoptr<tracked> kept;   // outlives the array
        trackedarray a;
        fill(a, 5);
        kept = a[2];
        {
            trackedarray b;
            for (int i = 0; i < 5; i++) b[i] = a[i];
        }
        // b's end released only its second holds, because a still owns all five.
        EXPECT_TRUE(tracked::gone.empty());
    }
    // Locals end in reverse order of declaration, so a goes before kept. It releases 4 and 3, then
    // its hold on 2, then 1 and 0, destroying all but 2, which dies when kept goes.
    EXPECT_EQ(tracked::gone, (std::vector<int>{4, 3, 1, 0, 2}));
}

TEST_F(narrayobjects, autoptr_null_has_no_record)
{
    autoptr<tracked> p(nullptr);
    EXPECT_FALSE(p);
    EXPECT_EQ(p.get(), nullptr);
    EXPECT_EQ(p.operator->(), nullptr);
    // A null pointer reports a count of 0.
    EXPECT_EQ(p.refcount(), 0);
    autoptr<tracked> q(p);
    EXPECT_FALSE(q);
    autoptr<tracked> r(new tracked(1, 1));
    // Assigning null releases the only hold on object 1, which destroys it.
    r = p;
    EXPECT_FALSE(r);
    EXPECT_EQ(timesgone(1), 1);
    // An autoptr is one pointer wide.
    EXPECT_EQ(sizeof(autoptr<tracked>), sizeof(void*));
}

// Whatever order three copies go in, the object dies once, with the last.
TEST_F(narrayobjects, the_last_of_three_copies_destroys_the_object_once)
{
    std::vector<int> order = {0, 1, 2};
    do {
        SCOPED_TRACE(::testing::PrintToString(order));
        tracked::gone.clear();
        autoptr<tracked> copies[3];
        copies[0] = autoptr<tracked>(new tracked(0, 7));
        copies[1] = copies[0];
        autoptr<tracked> third(copies[1]);
        copies[2] = third;
        // deref drops third's hold and nulls it, leaving three holders.
        third.deref();
        EXPECT_FALSE(third);
        EXPECT_EQ(copies[0].refcount(), 3);
        for (int k = 0; k < 3; k++) {
            EXPECT_TRUE(tracked::gone.empty());
            // Odd steps release by deref and even steps by assigning an empty pointer, so both
            // ways of releasing meet every position in every order.
            if (k % 2) {
                copies[order[k]].deref();
            } else {
                copies[order[k]] = autoptr<tracked>();
            }
        }
        EXPECT_EQ(tracked::gone, std::vector<int>{7});
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(narrayobjects, autoptr_assignment_releases_the_old_object_once)
{
    autoptr<tracked> a(new tracked(0, 1));
    autoptr<tracked> b(new tracked(0, 2));
    tracked* obj = a.get();
    // Self-assignment must keep both the object and its count of 1.
    a = a;
    EXPECT_EQ(a.get(), obj);
    EXPECT_EQ(a.refcount(), 1);
    EXPECT_EQ(a->id, 1);
    EXPECT_EQ((*a).id, 1);

    autoptr<tracked> c(a);
    b = a;   // b's object had no other holder
    EXPECT_EQ(timesgone(2), 1);
    // a, c and b now share object 1.
    EXPECT_EQ(a.refcount(), 3);
    EXPECT_EQ(b.get(), obj);
    c = b;   // same record: nothing changes
    EXPECT_EQ(a.refcount(), 3);
    EXPECT_TRUE(tracked::gone.size() == 1);
}

// Stepping along a chain drops the only reference to the node that holds
// the next link; the next node must survive the step.
TEST_F(narrayobjects, assigning_a_pointer_held_by_the_released_object_is_safe)
{
    struct chainnode {
        tracked t;
        autoptr<chainnode> next;
        chainnode(int id) : t(id, id) {}
    };
    autoptr<chainnode> p(new chainnode(1));
    p->next = autoptr<chainnode>(new chainnode(2));
    p->next->next = autoptr<chainnode>(new chainnode(3));
    // The right side is held by node 1, and this assignment releases node 1's last hold. Node 2
    // must already be held by then; it ends with a count of 1, held only by p.
    p = p->next;
    EXPECT_EQ(tracked::gone, std::vector<int>{1});
    EXPECT_EQ(p->t.id, 2);
    EXPECT_EQ(p.refcount(), 1);
    p = p->next;
    EXPECT_EQ(p->t.id, 3);
    EXPECT_EQ(tracked::gone, (std::vector<int>{1, 2}));
}

// Any object made with new can be shared: the count lives apart from it.
TEST(narray, autoptr_shares_objects_without_a_base_class)
{
    autoptr<int> a(new int(5));
    autoptr<int> b = a;
    *b = 6;
    EXPECT_EQ(*a, 6);
    EXPECT_EQ(a.refcount(), 2);
    autoptr<NSTR> s(new NSTR("text"));
    autoptr<NSTR> t = s;
    EXPECT_EQ(s.get(), t.get());
    // The NSTR itself is shared, not copied: its own string count stays 1.
    EXPECT_EQ(s->refcount(), 1);
}

}  // namespace
