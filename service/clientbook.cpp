// The client books of the UDP service: admitting requests within the
// limits, taking sent chunks off the queues, releasing finished jobs, the
// password passes and the count of dropped requests.
#include "service/clientbook.h"

bool clientbook::admit(uint32_t ip, int port, int first, int last, int chunkcount)
{
    int more = last - first + 1;
    if (more > 0 && sends.used >= maxqueued) return false;
    clientjob* job = findjob(ip, port, more, 2 * chunkcount + jobslack);
    if (!job) return false;
    if (more > 0) {
        int q = sends.take(first, last);
        if (job->tail >= 0) sends.at(job->tail).link = q;
        else job->queue = q;
        job->tail = q;
        job->pending += more;
    }
    return true;
}

// The job of ip:port, made if it has none, provided it can take `more`
// datagrams and still hold at most `most`; null when a limit stands in the way.
clientjob* clientbook::findjob(uint32_t ip, int port, int more, int most)
{
    auto it = jobindex.find(peerkey(ip, port));
    if (it != jobindex.end()) return it->second->pending + more <= most ? it->second : nullptr;
    if (jobs.count() >= maxjobs || more > most) return nullptr;
    auto at = jobsperaddress.find(ip);
    int has = at != jobsperaddress.end() ? at->second : 0;
    if (has >= maxaddressjobs) return nullptr;
    return makejob(ip, port);
}

clientjob* clientbook::makejob(uint32_t ip, int port)
{
    clientjob* job = new clientjob;
    job->ip = ip;
    job->cport = static_cast<uint16_t>(port);
    jobs[jobs.count()] = autoptr<clientjob>(job);
    jobindex.emplace(peerkey(ip, port), job);
    jobsperaddress[ip]++;
    return job;
}

int clientbook::nextchunk(clientjob& job)
{
    quesend& run = sends.at(job.queue);
    int chunk = run.next;
    job.pending--;
    if (run.next++ == run.last) {
        int spent = job.queue;
        job.queue = run.link;
        if (job.queue < 0) job.tail = -1;
        sends.give(spent);
    }
    return chunk;
}

void clientbook::release()
{
    int kept = 0;
    int step = -1;
    for (int i = 0; i < jobs.count(); i++) {
        if (jobs.data[i]->queue < 0) {
            forget(*jobs.data[i]);
            continue;
        }
        if (kept != i) jobs.data[kept] = jobs.data[i];
        if (i <= stepnext) step = kept;
        kept++;
    }
    jobs.count(kept);
    stepnext = step;
}

// Takes a leaving job out of the index and the count of its address.
void clientbook::forget(const clientjob& job)
{
    jobindex.erase(peerkey(job.ip, job.cport));
    auto at = jobsperaddress.find(job.ip);
    if (at != jobsperaddress.end() && --at->second <= 0) jobsperaddress.erase(at);
}

bool clientbook::grant(uint32_t now, uint32_t ip, int port)
{
    uint64_t key = peerkey(ip, port);
    auto it = passes.find(key);
    if (it != passes.end()) {
        it->second = now;
        return true;
    }
    if (static_cast<int>(passes.size()) >= maxpasses) return false;
    passes.emplace(key, now);
    return true;
}

bool clientbook::haspass(uint32_t now, uint32_t ip, int port) const
{
    auto it = passes.find(peerkey(ip, port));
    return it != passes.end() && now - it->second <= passlife;
}

void clientbook::sweep(uint32_t now)
{
    if (now - passsweep < upkeepevery) return;
    passsweep = now;
    for (auto it = passes.begin(); it != passes.end();) {
        if (now - it->second > passlife) it = passes.erase(it);
        else ++it;
    }
}

int clientbook::warndue(uint32_t now)
{
    if (dropped == 0 || (dropwarned && now - dropwarntime < upkeepevery)) return 0;
    int n = dropped;
    dropped = 0;
    dropwarned = true;
    dropwarntime = now;
    return n;
}
