// Growable array holding its elements by value. Storage starts at 64
// elements and doubles (or jumps to n + 16 when doubling is not enough);
// it never shrinks until the array dies. Indexing at or past the end
// lengthens the array. Spare class-typed elements always hold their empty
// value; spare scalars are undefined until written.
#pragma once
#include <algorithm>
#include <cassert>
#include "base/autoptr.h"

template <class T>
inline bool narrayless(const T& a, const T& b) { return a < b; }

// Lists of shared objects sort by the objects they point at.
template <class T>
inline bool narrayless(const autoptr<T>& a, const autoptr<T>& b) { return *a < *b; }

template <class T>
class narray {
public:
    int cnt = 0;         // elements in use, indexes 0..cnt-1
    int cap = 0;         // elements the storage holds
    T* data = nullptr;   // new T[cap], null until something was stored

    narray() {}
    narray(const narray&) = delete;
    narray& operator=(const narray&) = delete;
    ~narray() { delete[] data; }

    int count() const { return cnt; }

    int count(int n)
    {
        if (n > cnt) {
            if (n > cap) grow(n);
            cnt = n;
        } else {
            for (int i = n; i < cnt; i++) data[i] = T();
            cnt = n;
        }
        return n;
    }

    T& operator[](int i)
    {
        assert(i >= 0);
        if (i >= cnt) count(i + 1);
        return data[i];
    }

    T* insert(int pos, const T& v)
    {
        assert(pos >= 0 && pos <= cnt);
        T copy = v;   // v may live in this array, which may move
        count(cnt + 1);
        for (int i = cnt - 1; i > pos; i--) data[i] = data[i - 1];
        data[pos] = copy;
        return &data[pos];
    }

    void remove(int pos)
    {
        assert(pos >= 0);
        if (pos >= cnt) return;
        for (int i = pos; i < cnt - 1; i++) data[i] = data[i + 1];
        count(cnt - 1);
    }

    // Inserts v after every element it is not less than, so elements that
    // compare equal keep their insertion order.
    T* sortinsert(const T& v)
    {
        if (cnt == 0) return insert(0, v);
        int lo = 0, hi = cnt;
        for (int mid = lo + (hi - lo) / 2; mid != lo; mid = lo + (hi - lo) / 2) {
            if (narrayless(v, data[mid])) hi = mid;
            else lo = mid;
        }
        return insert(narrayless(v, data[lo]) ? lo : lo + 1, v);
    }

    // Sorts the elements; those that compare equal keep their order, so
    // appending and sorting once gives the array that sortinsert of each
    // element in turn gives, without moving the tail on every insert.
    void sort()
    {
        std::stable_sort(data, data + cnt, [](const T& a, const T& b) { return narrayless(a, b); });
    }

private:
    void grow(int n)
    {
        int ncap = cap ? 2 * cap : 64;
        if (ncap < n) ncap = n + 16;
        T* nd = new T[ncap];
        for (int i = 0; i < cnt; i++) nd[i] = data[i];
        delete[] data;
        data = nd;
        cap = ncap;
    }
};
