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

    autoptr& operator=(const autoptr& o)
    {
        if (o.rec == rec) return *this;
        deref();
        rec = o.rec;
        if (rec) rec->count++;
        return *this;
    }

    void deref()
    {
        if (rec && --rec->count == 0) {
            delete rec->object;
            delete rec;
        }
        rec = nullptr;
    }

    T* get() const { return rec ? rec->object : nullptr; }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }
    explicit operator bool() const { return rec != nullptr; }
    int refcount() const { return rec ? rec->count : 0; }

private:
    record* rec;
};
