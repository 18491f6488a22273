// The "memory" store kept in an SQLite file, against the same store held in memory only.
//
// BM_OpenFileStore: opening a file of 100,000 memories (256 dimensions, payloads shaped like the
// engine's rows), warm page cache. Each iteration measures, each in a fresh child process so one
// measurement's heap cannot lend pages to the next:
//   "open_ms"                 the store's construction on the file (wall time; the iteration time);
//   "best_open_ms"            the fastest of those: on a shared machine, the least disturbed;
//   "open_cpu_ms"             the processor time of the open, its threads together (user and
//                             system: the system's share is mostly page faults of fresh memory);
//   "open_bytes_per_memory"   the rise of resident memory across the open, per memory;
//   "added_bytes_per_memory"  the same rise when the same rows are inserted into an in-memory
//                             store, 1,000 at a time;
//   "rss_ratio"               open_bytes_per_memory / added_bytes_per_memory, both of the same
//                             iteration;
//   "warm_heap_open_ms"       the open again in a process whose heap already has the room (the
//                             first store freed): what is left without the system's page faults
//                             for fresh memory, which cost tens of microseconds each in some
//                             virtual machines.
// Each counter is the median over the iterations. Run at a known machine load (uptime): the
// open makes its rows on a few threads, which a busy machine slows.
// Where an open's time went (perf record -g of one open of this file in a small driver,
// release, load 5, before the changes below): 1.75 s of processor time for 0.58 s of wall
// time (3.0 processors busy), 67,000 page faults, 0.72 s of it system time. By thread: the
// opening thread 22 % of the samples (SQLite's stepping through the rows 7 %; the rest of the
// row's handling, ids, key index and the copy of its vector and payload text into a batch, 15 %),
// each of the four parse threads 19-20 %, their start-up under 1 %. By kind: first-touch page
// faults about 40 % of all samples (the matrix 25,000 of the 67,000 faults, the parsed
// payloads' heap most of the rest); parsing the payloads 47 %, of which 33 points were the
// regrowth of their mappings (a mapping's keys are const, so each regrowth copied every value
// held: three copies of an 8-entry payload while it was read, their time mostly page faults of
// fresh heap) and about 6 the lexer; the vectors' two copies (into a batch, then into the
// matrix) 22 %, mostly the matrix's faults; the key and owner indexes about 2 %.
// Changed: payloads are read with each mapping made once at its size (host/json_parse_sized.hpp:
// 149 ms against 163 for 100,000 payloads into a warm heap, and less heap touched), the matrix
// is mapped in huge pages where the system gives them (matrix_pages.hpp: 50 faults of 2 MB
// instead of 25,000 of 4 kB) and a batch takes its payload texts' room at once. Page faults of
// an open 41,000-42,000 against 67,000-70,000. Alternated runs, each a full run of this
// benchmark, before -> after (open_ms, best_open_ms, open_cpu_ms, open_bytes_per_memory,
// warm_heap_open_ms), at the load beside them (a build of two jobs ran alongside):
//   load 11.2 / 10.8: 1,660 -> 812, 1,395 -> 710, 2,699 -> 1,888, 2,618 -> 2,584, 789 -> 371
//   load 10.5 / 10.0:   910 -> 440,   902 -> 435, 2,596 -> 1,334, 2,643 -> 2,551, 603 -> 342
//   load  8.7 /  8.4:   870 -> 545,   710 -> 521, 2,939 -> 1,643, 2,705 -> 2,574, 384 -> 327
//   load  4.3 /  5.7: 1,006 -> 698,   968 -> 622, 2,604 -> 1,780, 2,755 -> 2,642, 543 -> 339
//   load  6.2 /  6.4: 1,066 -> 470,   858 -> 392, 2,799 -> 1,283, 2,668 -> 2,590, 588 -> 257
//   load  6.1 /  6.4:   885 -> 816,   552 -> 741, 2,302 -> 2,049, 2,659 -> 2,672, 499 -> 367
// The open's processor time falls by a quarter to a half in every pair; its wall time under
// these loads (5-11 on 8 processors) is still 0.4-0.8 s: best_open_ms under 500 was not met
// with margin.
// (added_bytes_per_memory 2,474-2,479 throughout.) The first search after an open (one filtered
// top-5 search, in the driver) is unchanged: 2.0-5.2 ms before, 1.4-7.8 ms after, under load 8-11.
// Tried and not kept: making the matrix resident in one call (MADV_POPULATE_WRITE) on the opening
// thread. On its own, 100 MB in 4 kB pages populated in 30-90 ms, but the first writes to them
// still took 160-270 ms (this virtual machine's faults behind the system's), against 430-560 ms
// touched page by page; in huge pages populating took 5-290 ms against 7-300 ms touching them.
// The parse threads fault the huge pages in parallel as they write, so the call would only put
// that time on the opening thread. What is left is mostly the payloads' heap: about 35,000 of
// the 41,000 faults, which only less memory per payload would cut (the allocator's own huge
// pages are a process setting, not the library's to make).
//
// BM_OpenFileStoreRows/<rows>: the open alone of a file of 100,000 and of 1,000,000 memories
// (the rows above, written once per run through the store), each in a fresh child process, warm
// page cache: "open_ms" (the median of five), "best_open_ms", "open_cpu_ms", "file_mb". The
// figure the open's check at start is held to, beside the same bench built at the version
// before any check (docs/storage-layout.md has both). The file of a million is about 1.5 GB:
// check the disk first.
// Measured (release, two alternating pairs at load 28-36 on 8 cores, every other helper's build
// running): open_ms, best_open_ms, open_cpu_ms, the previous version (before any check at open)
// against this one's quick check and count of the rows read against the key index:
//   100,000 rows:    7,418, 6,062, 3,208 ->  6,346, 3,708, 4,126;  3,324, 2,773, 3,340 ->  4,263, 3,734, 3,658
//   1,000,000 rows: 67,124, 54,585, 27,912 -> 35,783, 26,868, 31,146; 31,706, 27,411, 27,326 -> 28,911, 24,938, 27,383
// The same on a quiet machine (load 1.4-2.0), two alternating pairs:
//   100,000 rows:      334, 320, 1,176 ->    410, 400, 1,122;    334, 320, 1,110 ->    458, 443, 1,321
//   1,000,000 rows:  3,070, 2,887, 11,084 -> 3,789, 3,649, 12,197; 3,397, 3,049, 11,653 -> 3,783, 3,753, 12,190
//
// BM_FirstWriteAfterOpen: in a fresh child process, the file of 100,000 memories is opened and
// one row inserted, then a second, then 20 more: "first_write_ms", "second_write_ms" and
// "later_write_ms" (the median of the 20) and "first_over_second" (first / second, within one
// child), each the median over the iterations; "rows_ready_*" the same in a second child that
// makes its rows before the open (below). An open that sized its arrays exactly made the
// first write regrow every one of them: measured (load 11 on 8 cores), first 693 ms against a
// second of 0.89 ms; with the open's spare room, first 16.9 ms, second 0.27 ms, later 0.08 ms,
// open unchanged (1.03 s against 1.27 s under that load, 2.69 against 2.66 kB a memory). What
// the first write still paid was SQLite's sync of a fresh log's header and of its directory
// (strace: 18.7 ms and 2.2 ms on this disk), paid again by the write that restarts the log after
// a checkpoint; and the first payload's hash, made inside the timed write, loaded the crypto
// library's configuration (the row is now made before the clock starts). With the log started by
// the open and by the checkpoint thread (sqlite/log_checkpoints.hpp), measured under load 10-12:
// first 0.42-0.47 ms, second 0.17-0.21 ms, later 0.07-0.09 ms ("first_over_later": first / later,
// medians), against first 5.0 ms and second 0.25 ms without it. What the first write still pays,
// timed inside it (load 11): BEGIN IMMEDIATE 50-75 us (later 7-10), the insert 180-300 us (later
// 3-13: the key index's pages, which the open does not read, and the statement's compile) and
// the commit about 100 us (later 30-50); the second write takes a page from the free list and
// writes five pages to the log, later ones two. A write of one row rolled back at the open
// (statements compiled, index pages read, write lock taken once) brought the insert down to
// about 90 us but not the first write as a whole: 0.30-0.55 ms against 0.38-0.47 without, in
// three runs each, so it was not kept. (A rolled-back write also drops the pages it dirtied
// from SQLite's cache: the index leaf and the table's last page, which the next write reads again.)
// Now the open ends by reading the whole key index into a cache sized to hold it, compiling
// the write's statements and starting the log (a commit), and the first write, timed inside
// (load 15-16): BEGIN 26-44 us, the insert 34-45, the commit 55-77, against 20-50, 60-170 and
// 70-490 before. Measured end to end at load 14-18, in alternating runs: first 0.25 and 0.31 ms
// against 0.62 and 0.39 ms before, "first_over_later" 3.75 and 4.50 against 9.5 and 5.9; in a
// small driver, eight runs each, medians 246 us against 426 (first over later 4.0 against 5.7).
// Re-reading the index adds about 10-30 ms to the open under that load. What the first write
// still pays over a later one is not in the file any more: the store's own first pass over its
// indexes after the open's churn of memory (reserve 14-39 us against 1), cold caches.
// Timed inside the first writes of one child (load 15): making the row (normalise, serialise,
// parse) 63-1,088 us in the first write against 4-7 in the third, and the apply of the fourth,
// whose matrix row starts a page, 30-50 us against 1: fresh pages of the arrays' spare room and an
// allocator the open had churned. An open that mapped the page each array's next row lands in
// (one element written past each end and taken back) and made and dropped one row as a write
// does brought the first write's row to 22-33 us and its apply to 5, but not the first write as
// a whole: in eight alternating pairs at load 12-21, "first_over_later" 2.90, 4.24, 3.54, 5.07,
// 4.39, 3.44, 4.13, 6.53 against 3.96, 3.45, 4.08, 3.96, 3.68, 4.02, 4.36, 5.98 without (first
// write 0.20-0.43 ms against 0.19-0.34; the open unchanged, 1.25-3.98 s against 1.25-3.66), so it
// was not kept. What the first write pays beyond a later one is SQLite's: BEGIN 42-55 us (later
// 8), the insert 35-48 (later 3-5), the commit 91-113 (later 31-44); the second write's insert
// and commit (200-400 us each) split the table's last page, which the previous child's deletes
// left nearly full, as any write does every few rows.
// Not the checkpoint thread's doing: it writes nothing until a writer's 200th commit (the log's
// start at the open is a commit of the writer's own connection), and "PRAGMA data_version" on the
// writer reads the same at the open's end and at the first write (no other connection changed
// the file). Timed inside, with thread CPU time and context switches beside the wall time (load
// 8-10), every step of the first write costs two to ten times a later one's in processor time
// alone, with no page fault, no context switch and the same system calls (strace): making the row
// 40 us against 4, SQLite's BEGIN 42 against 11, the insert 40 against 8, the commit 82 against 35.
// The open streams some 300 MB through the processor's caches, so nothing a write runs or reads
// is in them any more; a write after 64 MB of other memory traffic costs 360-1,350 us, and one
// after a 5 ms sleep 1.5 times a later one. Now the open ends by rehearsing a write (a copy of
// the newest row written under an id of its own and deleted again, one transaction, committed
// into the started log): the row's making, BEGIN, the table's and the index's insert and the
// commit's frames have run just before the open returns. "rows_ready_*": the same writes in a
// child that makes all its rows before the open, so nothing runs between the open's end and the
// first write; in the other child the first row's hash loads the crypto library's configuration
// (5 ms) between them, which leaves the caches cold again. Alternating runs, load 4.5-5.3:
//   rows_ready_first_over_later  1.75, 1.63, 1.51 against 3.95, 4.35, 4.23 before
//   rows_ready_first_write_ms    0.091, 0.082, 0.074 against 0.269, 0.215, 0.206
//   rows_ready_later_write_ms    0.052, 0.051, 0.049 against 0.068, 0.049, 0.049
//   rows_ready_first_over_second 0.54, 0.49, 0.49 against 0.98, 1.12, 1.22
//   first_over_later             3.80, 2.77, 2.80 against 4.22, 5.42, 4.80
//   first_write_ms               0.195, 0.128, 0.138 against 0.298, 0.268, 0.227
//   second_write_ms              0.165, 0.153, 0.172 against 0.211, 0.272, 0.152
//   later_write_ms               0.051, 0.046, 0.049 against 0.071, 0.049, 0.047
//   first_over_second            0.96, 0.81, 0.75 against 1.28, 1.23, 1.37
// (whole run, both children: 10.5, 10.2, 8.9 s wall against 12.9, 11.7, 9.6). Rehearsed earlier,
// before the log's start and the checkpoint thread's, the rows-ready ratio was 2.4-2.5; the
// row's making and SQLite's part alone without the store's reserve, 2.4-3.3 (first_over_later).
// The rehearsal, and the log's start at the open, were taken out again: an open that only reads
// must leave the file as it was (backup tools and file-sync see a changed file at every start
// otherwise), and in a host doing other work between its open and its first write the first
// write still cost 2.6-7.5 times the second with them. The figures above with the rehearsal are
// from before; without it the first write pays its cold caches and the log's start again.
//
// BM_StoreWrites: one add, one update (vector and payload) and one delete of a row, on a store
// of 1,000 memories, in memory and in a file, side by side in each iteration (the order swaps
// from one iteration to the next). "<store>_<op>_us" is the mean time of the operation (a file's
// occasional checkpoint is part of what a write costs), "<op>_ratio" the file's time over the
// in-memory one.
//
// BM_ManagerWrites: the same three writes one level up, through MemoryManager on the embedded
// default (an add without inference, an update of its text, a delete), which embed the text and
// write the engine's history too: in memory, against the store and its history in files as the
// demo keeps them.
// Measured (release, load 5-8 on 8 cores): the manager's add 170 us in files against 78 in
// memory (2.18), update 1.80, delete 2.09; the store's add alone 74 against 7.5 us. Of the
// file's share most is the store's commit (about 67 us: its lock calls, about seven, and the
// page writes of its log), the rest the history's commit. Two ways tried and set aside:
// - The store's connection in SQLite's exclusive locking mode, which takes no file or log-index
//   lock per transaction: the store's add 40 us, update 25. But no other connection may then
//   open the file, so its checkpoints run on the writing connection in the writers' turn, and
//   their syncs (of the log, of the file, of a restarted log's header; 1.5 ms each and more on
//   this disk) stall the writes: with the thread checkpointing every 200 commits in the
//   writers' turn the store's add took 172 us; left to SQLite's own checkpoints, add, update
//   and delete took 201 us together against 194, the lock calls saved paid back in
//   checkpoints inside the writes.
// - Pages of 4 kB for a new file: the store's add 66 us against 75, the manager's add 2.06
//   times the in-memory one against 2.18, within the noise of the loaded machine, while an
//   open reads four times the pages.
// Group commit (one transaction for the inserts queued meanwhile) changes nothing here: these
// writes come one at a time. BM_ConcurrentStoreInserts and BM_ManagerConcurrentAdds measure it.
// Where the files' share of a manager write went (strace of BM_ManagerWrites, perf; release):
// each write made two commits, the store's and the history's, and nothing else touched the files
// (no statement compiled again, no pragma, no read back, no file check per write). Each commit
// made six lock calls on its log's index (the read mark set and taken, the write lock taken and
// let go, both released; the file's own lock stays with the connection) and wrote two frames to
// its log, a frame being two writes (its 24-byte header, then the page): 16 kB pages for the
// store, 4 kB for the history. In this virtual machine a system call is dear: perf put 9-15 % of
// all samples in the hypervisor's return from the kernel. Over the whole bench, strace counted
// 25.6 lock calls and 18.8 page writes a manager write (checkpoints included).
// - The store's file is opened through SQLite's "unix-excl" file layer
//   (sqlite::FileSharing::this_process): the file is the process's alone already (its lock
//   file), so SQLite takes one lock for the process and keeps the log's index in memory; the
//   checkpoint thread's connection, of the same process, checkpoints beside the writer as
//   before, and a commit is as durable (the same writes; no sync moved). The store's commit now
//   makes no lock call: 12.7 lock calls a manager write, 18.6 page writes. Unlike the exclusive
//   locking mode above, nothing moves into the writes.
//   Taken out again: with it no other program could read a live store (not even the sqlite3
//   shell read-only), and the store's own lock on its file (mem0::StoreFile) keeps other
//   processes of the library out without it. The store's commit takes its lock calls again
//   (six, as before it), so the "after" figures of the store's commits below are from then.
// - The history's rows are group-committed (mem0::SQLiteManager::add_history, BM_HistoryRows):
//   for adds that come one at a time, a row alone is still one statement committing by itself.
// Measured in alternating runs, before / after, three pairs, load 6-9 (other builds running):
//   BM_ManagerWrites add_ratio     2.1, 2.3, 2.1   /  2.1, 2.1, 2.1
//                    update_ratio  1.7, 1.9, 1.7   /  1.6, 1.6, 1.7
//                    delete_ratio  2.1, 2.4, 2.2   /  2.0, 2.0, 2.0
//     (file add minus in-memory add: 98, 113, 108 us / 124, 76, 90 us)
//   BM_StoreWrites file add        62, 70, 60 us   /  71, 62, 53 us
//                  file update     44, 48, 42 us   /  45, 34, 33 us
//                  file delete     57, 57, 55 us   /  57, 43, 41 us
//   BM_ManagerConcurrentAdds/1     1.8, 2.0, 1.8   /  1.8, 1.7, 1.8
//   BM_ManagerConcurrentAdds/8     1.9, 1.7, 2.0   /  1.6, 1.6, 1.6
// An earlier set of three pairs at load 8-11 (a sanitizer build beside them) had the add_ratio
// at 1.7, 1.9, 1.6 against 1.6, 1.7, 1.6: a loaded machine slows the in-memory add as much as
// the file's, and the ratio shrinks. The sequential add stays near twice the in-memory one.
// What is left of a file add, each commit: the store's, four writes (two 16 kB pages and their
// headers) and the log's checksums over them, about 50-65 us (BM_StoreWrites, file add less
// in-memory add); the history's, six lock calls and four writes (two 4 kB pages), about 18-25
// us (BM_HistoryRows/1, file row less in-memory row): some 75-85 us against an in-memory add of
// about 70-90 us. Within 1.5 times, both commits together would have to fit in 35-45 us. Not
// within the limits: fewer bytes a commit means another page size (a change of the file's
// layout), the history's lock calls stay because other processes share its file (retention,
// other engines), and overlapping the two commits would write a history row before the store
// took the memory.
//
// BM_ConcurrentStoreInserts: 1, 4 and 8 threads inserting one row at a time into a store of
// 1,000 and more, in memory and in a file. Measured under load 9-10 with group commit: at 1, 4
// and 8 threads the file's insert 2.38, 1.76 and 1.65 times the in-memory one, its commits
// carrying 1, 1.17 and 1.68 inserts each. Before the store's arrays grew by doubling, a store
// growing a row at a time copied its whole matrix and indexes at every insert: 9,111 us an
// insert in memory at 1,000 to 1,500 rows, against 53 us after (load 8-9).
// BM_ManagerConcurrentAdds: 1 and 8 adds at once through the manager: under load 10, the
// files' add 1.31 and 1.58 times the in-memory one; before the arrays grew by doubling, one
// add at a time took 13.1 ms in memory and 13.9 ms in files (the seeded store growing), 246
// and 394 us after. With the store's lock calls gone and the history's rows group-committed,
// see BM_ManagerWrites above.
//
// BM_HistoryRows: the engine's history alone, 1 and 8 threads writing a row at a time, in memory
// and in a file (the table grows through the run, to some 10^5 rows). With group commit, load
// 6: at 1 thread the file's row 50.8 us against 33.0 in memory (1.54), one row a commit; at 8,
// 71.7 against 41.4 (1.73), 2.3 rows a commit.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/hash.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "mem0/memory/storage.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "resident_memory.hpp"
#include "seeded_vectors.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/temp_dir.hpp"
#include "unused_language_model.hpp"
#include "vesk_inference/base_lm_invoker.hpp"
#include "vesk_inference/hashing_em_invoker.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace {

using host::Json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t DIMS = 256;
constexpr std::size_t OPEN_ROWS = 100'000;
constexpr std::size_t WRITE_ROWS = 1'000;
constexpr std::size_t BATCH = 1'000;
constexpr const char* COLLECTION = "bench";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class F>
double seconds_of_run(F&& f) {
  const auto start = Clock::now();
  f();
  return seconds_since(start);
}

std::vector<float> unit_vector(std::uint64_t seed) { return vesk_bench::seeded_unit_vector(seed, DIMS); }

std::string fact(std::size_t i) {
  return "The guest in room " + std::to_string(i % 500) + " prefers green tea at " + std::to_string(i % 24) +
         ":00 and a quiet table by the window (note " + std::to_string(i) + ")";
}

// A row as the engine stores one: owner, role, text, hash and times.
Json payload_of(std::size_t i) {
  const std::string text = fact(i);
  return Json{{"user_id", "alice"},
              {"agent_id", "concierge"},
              {"role", "user"},
              {"actor_id", "alice"},
              {"data", text},
              {"hash", host::md5_hex(text)},
              {"created_at", "2026-12-14T00:30:24.123456+00:00"},
              {"updated_at", "2026-12-14T00:30:24.123456+00:00"}};
}

std::string id_of(std::size_t i) { return "7f3c2a10-0000-4000-8000-" + std::to_string(100'000'000'000 + i); }

void insert_rows(mem0::MemoryVectorStore& store, std::size_t begin, std::size_t end) {
  for (std::size_t first = begin; first < end; first += BATCH) {
    std::vector<std::vector<float>> vectors;
    std::vector<Json> payloads;
    std::vector<std::string> ids;
    for (std::size_t i = first; i < std::min(end, first + BATCH); ++i) {
      vectors.push_back(unit_vector(i));
      payloads.push_back(payload_of(i));
      ids.push_back(id_of(i));
    }
    store.insert(vectors, payloads, ids);
  }
}

mem0::MemoryVectorStore::Options options_at(const std::string& path) {
  return {.collection_name = COLLECTION, .embedding_model_dims = static_cast<std::int64_t>(DIMS), .path = path};
}

// User and system time of every thread of this process so far.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Measured {
  double seconds = 0;
  double cpu_seconds = 0;  // of every thread of the child, across `work`
  double rss_growth = 0;
  double result = 0;  // what `work` returned, when asked for
  std::array<double, 3> results{};  // what `work` returned, when it returns three numbers
};

// Runs `work` in a child process and hands back its time and the rise of its resident memory;
// with `report_result`, also what `work` returned (a number, nonzero for success).
template <class Work>
Measured in_child(Work work, bool report_result = false) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    malloc_trim(0);
    const std::uint64_t before = vesk_bench::resident_bytes();
    const double cpu_before = cpu_seconds();
    const auto start = Clock::now();
    const auto kept = work();
    Measured measured{seconds_since(start), cpu_seconds() - cpu_before};
    measured.rss_growth = static_cast<double>(vesk_bench::resident_bytes()) - static_cast<double>(before);
    bool succeeded = false;
    if constexpr (std::is_same_v<std::remove_const_t<decltype(kept)>, std::array<double, 3>>) {
      measured.results = kept;
      succeeded = kept[0] > 0;
    } else {
      if constexpr (std::is_arithmetic_v<std::remove_const_t<decltype(kept)>>) {
        if (report_result) measured.result = static_cast<double>(kept);
      }
      succeeded = static_cast<bool>(kept);
    }
    const bool written = write(fds[1], &measured, sizeof(measured)) == static_cast<ssize_t>(sizeof(measured));
    _exit(written && succeeded ? 0 : 1);
  }
  close(fds[1]);
  Measured measured;
  const bool read_all = read(fds[0], &measured, sizeof(measured)) == static_cast<ssize_t>(sizeof(measured));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!read_all || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return measured;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The 100,000-memory file, written once per run by a child process: this process's heap stays
// small, so each measuring child starts from the same clean heap.
const std::string& open_file() {
  static test_support::TempDir dir;
  static const std::string path = [] {
    const std::string file = (dir.path() / "vectors.db").string();
    in_child([&] {
      mem0::MemoryVectorStore store(options_at(file));
      insert_rows(store, 0, OPEN_ROWS);
      return true;
    });
    return file;
  }();
  return path;
}

void BM_OpenFileStore(benchmark::State& state) {
  const std::string& path = open_file();
  // Warms the page cache and checks the file opens whole.
  const Measured warm = in_child([&] { return mem0::MemoryVectorStore(options_at(path)).size() == OPEN_ROWS; });
  if (warm.seconds == 0) {
    state.SkipWithError("the file does not hold every row");
    return;
  }
  std::vector<double> open_ms;
  std::vector<double> open_cpu_ms;
  std::vector<double> warm_heap_open_ms;
  std::vector<double> opened_per_memory;
  std::vector<double> added_per_memory;
  std::vector<double> ratios;
  for (auto _ : state) {
    const Measured opened = in_child([&] {
      auto store = std::make_unique<mem0::MemoryVectorStore>(options_at(path));
      return store->size() == OPEN_ROWS ? store.release() : nullptr;  // kept to the child's end
    });
    // The open again in a process whose heap already holds the room (the first store freed),
    // so the system's page faults and zeroing of fresh memory are left out.
    const Measured warm_heap = in_child([&] {
      mem0::MemoryVectorStore(options_at(path));
      const auto start = Clock::now();
      mem0::MemoryVectorStore again(options_at(path));
      const double seconds = seconds_since(start);
      return again.size() == OPEN_ROWS ? seconds : 0.0;
    }, /*report_result=*/true);
    const Measured added = in_child([&] {
      auto store = std::make_unique<mem0::MemoryVectorStore>(options_at(":memory:"));
      insert_rows(*store, 0, OPEN_ROWS);
      return store->size() == OPEN_ROWS ? store.release() : nullptr;
    });
    if (opened.seconds == 0 || added.seconds == 0) {
      state.SkipWithError("a measuring child failed");
      return;
    }
    state.SetIterationTime(opened.seconds);
    open_ms.push_back(opened.seconds * 1e3);
    open_cpu_ms.push_back(opened.cpu_seconds * 1e3);
    warm_heap_open_ms.push_back(warm_heap.result * 1e3);
    opened_per_memory.push_back(opened.rss_growth / OPEN_ROWS);
    added_per_memory.push_back(added.rss_growth / OPEN_ROWS);
    ratios.push_back(opened.rss_growth / added.rss_growth);
  }
  state.counters["open_ms"] = median(open_ms);
  state.counters["best_open_ms"] = *std::min_element(open_ms.begin(), open_ms.end());
  state.counters["open_cpu_ms"] = median(open_cpu_ms);
  state.counters["warm_heap_open_ms"] = median(warm_heap_open_ms);
  state.counters["open_bytes_per_memory"] = median(opened_per_memory);
  state.counters["added_bytes_per_memory"] = median(added_per_memory);
  state.counters["rss_ratio"] = median(ratios);
  state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}
BENCHMARK(BM_OpenFileStore)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// A file of `rows` memories, written once per run by a child process (as open_file's), under a
// folder removed when the run ends.
const std::string& file_of_rows(std::size_t rows) {
  static test_support::TempDir dir;
  static std::map<std::size_t, std::string> files;
  auto found = files.find(rows);
  if (found != files.end()) return found->second;
  const std::string file = (dir.path() / ("vectors-" + std::to_string(rows) + ".db")).string();
  in_child([&] {
    mem0::MemoryVectorStore store(options_at(file));
    insert_rows(store, 0, rows);
    return true;
  });
  return files.emplace(rows, file).first->second;
}

void BM_OpenFileStoreRows(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const std::string& path = file_of_rows(rows);
  // Warms the page cache and checks the file opens whole.
  const auto opens_whole = [&] { return mem0::MemoryVectorStore(options_at(path)).size() == rows; };
  if (in_child(opens_whole).seconds == 0) {
    state.SkipWithError("the file does not hold every row");
    return;
  }
  std::vector<double> open_ms;
  std::vector<double> open_cpu_ms;
  for (auto _ : state) {
    const Measured opened = in_child([&] {
      auto store = std::make_unique<mem0::MemoryVectorStore>(options_at(path));
      return store->size() == rows ? store.release() : nullptr;  // kept to the child's end
    });
    if (opened.seconds == 0) {
      state.SkipWithError("a measuring child failed");
      return;
    }
    state.SetIterationTime(opened.seconds);
    open_ms.push_back(opened.seconds * 1e3);
    open_cpu_ms.push_back(opened.cpu_seconds * 1e3);
  }
  state.counters["open_ms"] = median(open_ms);
  state.counters["best_open_ms"] = *std::min_element(open_ms.begin(), open_ms.end());
  state.counters["open_cpu_ms"] = median(open_cpu_ms);
  state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}
BENCHMARK(BM_OpenFileStoreRows)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

// The `i`-th row past the file's rows, as one insert's arguments.
struct InsertArgs {
  std::vector<std::vector<float>> vectors;
  std::vector<Json> payloads;
  std::vector<std::string> ids;
};

InsertArgs row_past_file(std::size_t i) {
  return {{unit_vector(OPEN_ROWS + i)}, {payload_of(OPEN_ROWS + i)}, {id_of(OPEN_ROWS + i)}};
}

double timed_insert(mem0::MemoryVectorStore& store, const InsertArgs& row) {
  const auto start = Clock::now();
  store.insert(row.vectors, row.payloads, row.ids);
  return seconds_since(start);
}

// One row written to `store`, the `i`-th past the file's rows; its time in seconds.
// The row is made before the clock starts: the first payload's hash loads the crypto library's
// configuration, which no write of the store pays.
double timed_insert(mem0::MemoryVectorStore& store, std::size_t i) { return timed_insert(store, row_past_file(i)); }

void BM_FirstWriteAfterOpen(benchmark::State& state) {
  constexpr std::size_t LATER_WRITES = 20;
  constexpr std::size_t WRITES = 2 + LATER_WRITES;
  const std::string& path = open_file();
  // The first, second and median later write of one child, in seconds; the next child opens the
  // file as it was.
  const auto writes_of = [&](mem0::MemoryVectorStore& store, const auto& write) {
    if (store.size() != OPEN_ROWS) return std::array<double, 3>{};
    const double first = write(0);
    const double second = write(1);
    std::vector<double> later;
    for (std::size_t i = 2; i < WRITES; ++i) later.push_back(write(i));
    for (std::size_t i = 0; i < WRITES; ++i) store.delete_(id_of(OPEN_ROWS + i));
    return std::array<double, 3>{first, second, median(later)};
  };
  struct Series {
    std::vector<double> first_ms, second_ms, later_ms, ratios;
    void add(const std::array<double, 3>& child) {
      first_ms.push_back(child[0] * 1e3);
      second_ms.push_back(child[1] * 1e3);
      later_ms.push_back(child[2] * 1e3);
      ratios.push_back(child[0] / child[1]);
    }
  };
  Series made_between;  // each row made right before its write, after the open
  Series made_before;   // every row made before the open
  for (auto _ : state) {
    const Measured between = in_child([&] {
      mem0::MemoryVectorStore store(options_at(path));
      return writes_of(store, [&](std::size_t i) { return timed_insert(store, i); });
    });
    const Measured before = in_child([&] {
      std::vector<InsertArgs> rows;
      for (std::size_t i = 0; i < WRITES; ++i) rows.push_back(row_past_file(i));
      mem0::MemoryVectorStore store(options_at(path));
      return writes_of(store, [&](std::size_t i) { return timed_insert(store, rows[i]); });
    });
    if (between.results[0] == 0 || before.results[0] == 0) {
      state.SkipWithError("a measuring child failed");
      return;
    }
    state.SetIterationTime(between.results[0]);
    made_between.add(between.results);
    made_before.add(before.results);
  }
  state.counters["first_write_ms"] = median(made_between.first_ms);
  state.counters["second_write_ms"] = median(made_between.second_ms);
  state.counters["later_write_ms"] = median(made_between.later_ms);
  state.counters["first_over_second"] = median(made_between.ratios);
  state.counters["first_over_later"] = median(made_between.first_ms) / median(made_between.later_ms);
  state.counters["rows_ready_first_write_ms"] = median(made_before.first_ms);
  state.counters["rows_ready_later_write_ms"] = median(made_before.later_ms);
  state.counters["rows_ready_first_over_second"] = median(made_before.ratios);
  state.counters["rows_ready_first_over_later"] = median(made_before.first_ms) / median(made_before.later_ms);
}
BENCHMARK(BM_FirstWriteAfterOpen)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Times of one kind of store for one write of each kind.
struct WriteTimes {
  double add = 0;
  double update = 0;
  double remove = 0;
};

void report_writes(benchmark::State& state, const WriteTimes& memory, const WriteTimes& file, std::size_t rounds);

void time_writes(mem0::MemoryVectorStore& store, std::size_t i, WriteTimes& total) {
  const std::string id = id_of(WRITE_ROWS + i);
  const std::vector<std::vector<float>> vectors{unit_vector(WRITE_ROWS + i)};
  const std::vector<Json> payloads{payload_of(WRITE_ROWS + i)};
  const std::vector<std::string> ids{id};
  const std::optional<std::vector<float>> new_vector = unit_vector(i);
  const std::optional<Json> new_payload = payload_of(i);
  auto start = Clock::now();
  store.insert(vectors, payloads, ids);
  total.add += seconds_since(start);
  start = Clock::now();
  store.update(id, new_vector, new_payload);
  total.update += seconds_since(start);
  start = Clock::now();
  store.delete_(id);
  total.remove += seconds_since(start);
}

void BM_StoreWrites(benchmark::State& state) {
  test_support::TempDir dir;
  mem0::MemoryVectorStore in_memory(options_at(":memory:"));
  mem0::MemoryVectorStore in_file(options_at((dir.path() / "vectors.db").string()));
  insert_rows(in_memory, 0, WRITE_ROWS);
  insert_rows(in_file, 0, WRITE_ROWS);
  WriteTimes memory;
  WriteTimes file;
  std::size_t i = 0;
  for (auto _ : state) {
    if (i % 2 == 0) {
      time_writes(in_memory, i, memory);
      time_writes(in_file, i, file);
    } else {
      time_writes(in_file, i, file);
      time_writes(in_memory, i, memory);
    }
    ++i;
  }
  report_writes(state, memory, file, i);
}
BENCHMARK(BM_StoreWrites)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void report_writes(benchmark::State& state, const WriteTimes& memory, const WriteTimes& file, std::size_t rounds) {
  const auto us = [&](double total) { return total * 1e6 / static_cast<double>(rounds); };
  state.counters["memory_add_us"] = us(memory.add);
  state.counters["memory_update_us"] = us(memory.update);
  state.counters["memory_delete_us"] = us(memory.remove);
  state.counters["file_add_us"] = us(file.add);
  state.counters["file_update_us"] = us(file.update);
  state.counters["file_delete_us"] = us(file.remove);
  state.counters["add_ratio"] = file.add / memory.add;
  state.counters["update_ratio"] = file.update / memory.update;
  state.counters["delete_ratio"] = file.remove / memory.remove;
}

// A manager on the embedded default with the local hashing embedder; given a directory, the
// store and its history are kept in files there, as the demo keeps them.
std::unique_ptr<vesk_memory::MemoryManager> embedded_manager(const std::filesystem::path* files) {
  host::Value::Map store{{"collection_name", COLLECTION}, {"embedding_model_dims", static_cast<int>(DIMS)}};
  if (files != nullptr) store.insert_or_assign("path", (*files / "memories.db").string());
  vesk_memory::builder::MemoryManagerConfigBuilder builder;
  builder.memory_store.register_("memory", store);
  builder.embedding.register_(std::make_shared<vesk_inference::HashingEMInvoker>(
                                  vesk_inference::HashingEMInvoker::Options{.dimensions = DIMS}),
                              {.embedding_dims = static_cast<std::int64_t>(DIMS)});
  builder.llm.register_(std::make_shared<vesk_bench::UnusedLanguageModel>());
  if (files != nullptr) builder.conversation_store_path((*files / "history.db").string());
  return std::make_unique<vesk_memory::MemoryManager>(vesk_memory::MemoryManager::Options{.config = builder.build()});
}

host::Task<void> time_manager_writes(vesk_memory::MemoryManager& manager, std::size_t i, WriteTimes& total) {
  auto start = Clock::now();
  const auto added = co_await manager.add(
      {.user_id = "alice", .agent_id = "concierge",
       .messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user(fact(WRITE_ROWS + i))},
       .infer = false});
  total.add += seconds_since(start);
  if (added.empty()) throw host::RuntimeError("nothing added");
  start = Clock::now();
  (void)co_await manager.update(
      {.memory_id = added[0].id, .new_content = fact(i), .user_id = "alice", .agent_id = "concierge"});
  total.update += seconds_since(start);
  start = Clock::now();
  (void)co_await manager.delete_(
      {.memory_ids = std::vector<std::string>{added[0].id}, .user_id = "alice", .agent_id = "concierge"});
  total.remove += seconds_since(start);
}

host::Task<void> seed_manager(vesk_memory::MemoryManager& manager) {
  for (std::size_t i = 0; i < WRITE_ROWS; ++i) {
    (void)co_await manager.add(
        {.user_id = "alice", .agent_id = "concierge",
         .messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user(fact(i))}, .infer = false});
  }
}

// The two managers the manager benches compare, each seeded with WRITE_ROWS memories: one in
// memory, one with its store and history in files; closed on `loop` when they go.
struct SeededManagers {
  explicit SeededManagers(host::EventLoop& loop) : loop(loop) {
    loop.run_until_complete(seed_manager(*in_memory));
    loop.run_until_complete(seed_manager(*in_files));
  }
  ~SeededManagers() {
    loop.run_until_complete(in_memory->aclose());
    loop.run_until_complete(in_files->aclose());
  }
  SeededManagers(const SeededManagers&) = delete;
  SeededManagers& operator=(const SeededManagers&) = delete;

  host::EventLoop& loop;
  test_support::LoopbackManagerEnv env;
  test_support::TempDir dir;
  const std::filesystem::path files = dir.path();
  std::unique_ptr<vesk_memory::MemoryManager> in_memory = embedded_manager(nullptr);
  std::unique_ptr<vesk_memory::MemoryManager> in_files = embedded_manager(&files);
};

// BM_StoreWrites one level up: an add without inference, an update of its text and a delete
// through MemoryManager, which embed the text and write the engine's history as well.
void BM_ManagerWrites(benchmark::State& state) {
  host::EventLoop loop;
  SeededManagers managers(loop);
  auto& in_memory = managers.in_memory;
  auto& in_files = managers.in_files;
  WriteTimes memory;
  WriteTimes file;
  std::size_t i = 0;
  for (auto _ : state) {
    if (i % 2 == 0) {
      loop.run_until_complete(time_manager_writes(*in_memory, i, memory));
      loop.run_until_complete(time_manager_writes(*in_files, i, file));
    } else {
      loop.run_until_complete(time_manager_writes(*in_files, i, file));
      loop.run_until_complete(time_manager_writes(*in_memory, i, memory));
    }
    ++i;
  }
  report_writes(state, memory, file, i);
}
BENCHMARK(BM_ManagerWrites)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Inserts from several threads at once, one row each, on a store of 1,000 memories in memory and
// in a file: "<store>_insert_us" is the wall time of the round over the inserts in it (the time
// an insert costs the machine's writers together), "insert_ratio" the file's over the
// in-memory one, "inserts_per_commit" how many inserts the file's commits carried (group
// commit: the inserts that arrive while a commit runs share the next one).
void BM_ConcurrentStoreInserts(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t PER_THREAD = 50;
  test_support::TempDir dir;
  mem0::MemoryVectorStore in_memory(options_at(":memory:"));
  mem0::MemoryVectorStore in_file(options_at((dir.path() / "vectors.db").string()));
  insert_rows(in_memory, 0, WRITE_ROWS);
  insert_rows(in_file, 0, WRITE_ROWS);
  std::atomic<std::size_t> commits{0};
  mem0::MemoryVectorStore::set_insert_commit_hook([&](const std::vector<std::string>&, std::size_t) { ++commits; });
  std::size_t next = WRITE_ROWS;
  const auto round = [&](mem0::MemoryVectorStore& store) {
    const std::size_t first = next;
    next += threads * PER_THREAD;
    std::vector<std::thread> writers;
    const auto start = Clock::now();
    for (std::size_t t = 0; t < threads; ++t) {
      writers.emplace_back([&store, t, first] {
        for (std::size_t i = 0; i < PER_THREAD; ++i) {
          const std::size_t row = first + t * PER_THREAD + i;
          store.insert({unit_vector(row)}, {payload_of(row)}, {id_of(row)});
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
    return seconds_since(start);
  };
  double memory_s = 0;
  double file_s = 0;
  std::size_t rounds = 0;
  for (auto _ : state) {
    memory_s += round(in_memory);
    file_s += round(in_file);
    ++rounds;
  }
  mem0::MemoryVectorStore::set_insert_commit_hook({});
  const double inserts = static_cast<double>(rounds * threads * PER_THREAD);
  state.counters["memory_insert_us"] = memory_s / inserts * 1e6;
  state.counters["file_insert_us"] = file_s / inserts * 1e6;
  state.counters["insert_ratio"] = file_s / memory_s;
  state.counters["inserts_per_commit"] = commits > 0 ? inserts / static_cast<double>(commits.load()) : 0;
}
BENCHMARK(BM_ConcurrentStoreInserts)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Adds without inference through MemoryManager, `count` at once on the loop (their store and
// history writes run on the worker threads side by side), in memory and in files as
// BM_ManagerWrites keeps them: "<store>_add_us" is the wall time of the gathered adds over
// their count, "add_ratio" the files' over the in-memory one.
host::Task<void> concurrent_adds(vesk_memory::MemoryManager& manager, std::size_t first, std::size_t count) {
  std::vector<host::Task<std::vector<vesk_core::Chunk>>> adds;
  for (std::size_t i = 0; i < count; ++i) {
    adds.push_back(manager.add(
        {.user_id = "alice", .agent_id = "concierge",
         .messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user(fact(first + i))},
         .infer = false}));
  }
  (void)co_await host::gather(std::move(adds));
}

void BM_ManagerConcurrentAdds(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  host::EventLoop loop;
  SeededManagers managers(loop);
  auto& in_memory = managers.in_memory;
  auto& in_files = managers.in_files;
  double memory_s = 0;
  double file_s = 0;
  std::size_t next = WRITE_ROWS;
  for (auto _ : state) {
    memory_s += seconds_of_run([&] { loop.run_until_complete(concurrent_adds(*in_memory, next, count)); });
    file_s += seconds_of_run([&] { loop.run_until_complete(concurrent_adds(*in_files, next, count)); });
    next += count;
  }
  const double adds = static_cast<double>(state.iterations() * count);
  state.counters["memory_add_us"] = memory_s / adds * 1e6;
  state.counters["file_add_us"] = file_s / adds * 1e6;
  state.counters["add_ratio"] = file_s / memory_s;
}
BENCHMARK(BM_ManagerConcurrentAdds)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The engine's history alone: 1 or 8 threads writing one row at a time, in memory and in a file
// (the second half of a manager's add in files): "<db>_row_us" is the wall time of a round over
// its rows, "row_ratio" the file's over the in-memory one, "rows_per_commit" how many rows the
// file's commits carried.
void BM_HistoryRows(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t PER_THREAD = 50;
  test_support::TempDir dir;
  mem0::SQLiteManager in_memory;
  mem0::SQLiteManager in_file((dir.path() / "history.db").string());
  const auto round = [&](mem0::SQLiteManager& db, std::size_t first) {
    std::vector<std::thread> writers;
    const auto start = Clock::now();
    for (std::size_t t = 0; t < threads; ++t) {
      writers.emplace_back([&db, t, first] {
        for (std::size_t i = 0; i < PER_THREAD; ++i) {
          const std::size_t row = first + t * PER_THREAD + i;
          db.add_history(id_of(row), std::nullopt, fact(row), "ADD",
                         {.created_at = "2026-12-14T00:30:24.123456+00:00", .actor_id = "alice", .role = "user"});
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
    return seconds_since(start);
  };
  double memory_s = 0;
  double file_s = 0;
  std::size_t next = 0;
  const std::uint64_t commits_before = in_file.row_commits();
  for (auto _ : state) {
    memory_s += round(in_memory, next);
    file_s += round(in_file, next);
    next += threads * PER_THREAD;
  }
  const double rows = static_cast<double>(next);
  state.counters["memory_row_us"] = memory_s / rows * 1e6;
  state.counters["file_row_us"] = file_s / rows * 1e6;
  state.counters["row_ratio"] = file_s / memory_s;
  state.counters["rows_per_commit"] = rows / static_cast<double>(std::max<std::uint64_t>(in_file.row_commits() - commits_before, 1));
}
BENCHMARK(BM_HistoryRows)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
