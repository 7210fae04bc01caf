// The shared pool of queued sends.
#include "service/quesend.h"

int quepool::take(int first, int last)
{
    int i = freelist;
    // The most recently given record is reused first; only with an empty free list does take use
    // the next new index, count().
    if (i >= 0) freelist = slots.data[i].link;
    else i = slots.count();
    quesend& q = slots[i];
    q.next = first;
    q.last = last;
    q.link = -1;
    used++;
    return i;
}

void quepool::give(int i)
{
    slots.data[i].link = freelist;
    freelist = i;
    used--;
}
