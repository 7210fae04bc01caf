// Reference-counted owning pointer. The count lives in a small record apart
// from the object, so any object made with new can be shared; the last
// autoptr to let go deletes the object.
#pragma once

template <class T>
class autoptr {
public:
    struct record {
        int count;   // autoptr objects sharing this record, at least 1
        T* object;   // never null: an empty autoptr has no record
    };

    autoptr() : rec(nullptr) {}
    autoptr(T* p) : rec(p ? new record{1, p} : nullptr) {}
    autoptr(const autoptr& o) : rec(o.rec) { if (rec) rec->count++; }
    ~autoptr() { deref(); }

    // The new reference is taken first: o may live inside the object this
    // autoptr releases (p = p->next), and must not die before it is shared.
    autoptr& operator=(const autoptr& o)
    {
        if (o.rec == rec) return *this;
        record* r = o.rec;
        if (r) r->count++;
        deref();
        rec = r;
        return *this;
    }

    // Empties this autoptr before the object's destructor runs, so that
    // destructor never meets a half-released pointer.
    void deref()
    {
        record* r = rec;
        rec = nullptr;
        if (r && --r->count == 0) destroy(r);
    }

    T* get() const { return rec ? rec->object : nullptr; }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }
    explicit operator bool() const { return rec != nullptr; }
    int refcount() const { return rec ? rec->count : 0; }

private:
    record* rec;

    // Kept out of line: once the delete is inlined into code that drops two
    // copies in a row, the compiler cannot see that the first drop left a
    // count of at least 1 and warns of a use after free.
    [[gnu::noinline]] static void destroy(record* r)
    {
        delete r->object;
        delete r;
    }
};
