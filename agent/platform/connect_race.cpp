/*
 * Runs one loop that starts connects, waits on the pending ones and hands back the first socket to
 * succeed. pending and pendingIndex run in parallel and change together, because the index is what
 * names an address in a failure note. No exit leaves a losing socket open, and the winner is never
 * in pending when closePending runs.
 */
#include "platform/connect_race.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/deadline.h"

namespace {

// More addresses than a host name ever has in practice; one wait takes them all.
constexpr size_t MAX_ATTEMPTS = 16;

using Clock = std::chrono::steady_clock;

void note(std::string* failure, const std::string& what) {
    if (failure == nullptr) return;
    if (!failure->empty()) *failure += "; ";
    *failure += what;
}

}  // namespace

SocketResult raceConnect(ConnectAttempts& attempts, int timeoutMs, NativeSocket* out,
                         std::string* failure) {
    const Deadline deadline(timeoutMs);
    const size_t count = std::min(attempts.count(), MAX_ATTEMPTS);
    std::vector<NativeSocket> pending;
    std::vector<size_t> pendingIndex;
    std::vector<AttemptState> states;
    std::vector<int> errors;
    size_t next = 0;
    Clock::time_point nextStart = Clock::now();
    if (failure != nullptr) failure->clear();

    auto closePending = [&] {
        for (NativeSocket s : pending) attempts.close(s);
        pending.clear();
        pendingIndex.clear();
    };

    for (;;) {
        // The next attempt starts at once when nothing is pending, else when
        // its turn comes: each address gets at least its share of the time.
        const bool timeLeft = deadline.unlimited() || deadline.leftMs() > 0;
        // next == 0 gives the first address a try even with a time-out of 0.
        if (next < count && (timeLeft || next == 0) &&
            (pending.empty() || Clock::now() >= nextStart)) {
            NativeSocket s = NO_SOCKET;
            int error = 0;
            const AttemptState state = attempts.start(next, &s, &error);
            if (state == AttemptState::Connected) {
                closePending();
                attempts.finish(s);
                *out = s;
                return SocketResult::Done;
            }
            if (state == AttemptState::Failed) {
                note(failure, attempts.address(next) + ": " + attempts.reason(error));
                ++next;
                continue;
            }
            pending.push_back(s);
            pendingIndex.push_back(next);
            ++next;
            long long stagger = CONNECT_STAGGER_MS;
            if (!deadline.unlimited() && next < count) {
                // The divisor counts the untried addresses and the one just started: with three
                // addresses and 600 ms left after the first start, 600 / 3 gives 200 ms instead of
                // 250.
                stagger = std::min<long long>(
                    stagger, deadline.leftMs() / static_cast<long long>(count - next + 1));
            }
            nextStart = Clock::now() + std::chrono::milliseconds(stagger);
            continue;
        }
        // An untried address can remain here only because time ran out; a count of 0 ends as
        // Failed.
        if (pending.empty()) {  // every address failed, or no time was left to try one
            return next < count ? SocketResult::TimedOut : SocketResult::Failed;
        }
        if (!timeLeft) break;

        long long waitMs = deadline.unlimited() ? -1 : deadline.leftMs();
        if (next < count) {
            // Rounded up, so that a fraction of a millisecond does not become a wait of 0 and a
            // busy loop.
            const long long untilNext = std::max<long long>(
                0, std::chrono::ceil<std::chrono::milliseconds>(nextStart - Clock::now()).count());
            // -1 stands for no limit and must be replaced, as min would keep it and sleep past the
            // next start.
            waitMs = waitMs < 0 ? untilNext : std::min(waitMs, untilNext);
        }
        states.assign(pending.size(), AttemptState::Pending);
        errors.assign(pending.size(), 0);
        if (!attempts.wait(pending.data(), pending.size(), static_cast<int>(waitMs), states.data(),
                           errors.data())) {
            note(failure, attempts.reason(errors[0]));
            closePending();
            return SocketResult::Failed;
        }
        // Successes are looked for before failures; if several connected in one wait, the earliest
        // started wins and the others are closed.
        for (size_t k = 0; k < pending.size(); ++k) {
            if (states[k] != AttemptState::Connected) continue;
            const NativeSocket won = pending[k];
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
            pendingIndex.erase(pendingIndex.begin() + static_cast<std::ptrdiff_t>(k));
            closePending();
            attempts.finish(won);
            *out = won;
            return SocketResult::Done;
        }
        // Closes the gaps in place, keeping start order: Failed, Pending, Failed, Pending leaves
        // entries 1 and 3 at 0 and 1.
        size_t kept = 0;
        bool anyFailed = false;
        for (size_t k = 0; k < pending.size(); ++k) {
            if (states[k] == AttemptState::Failed) {
                note(failure,
                     attempts.address(pendingIndex[k]) + ": " + attempts.reason(errors[k]));
                attempts.close(pending[k]);
                anyFailed = true;
                continue;
            }
            pending[kept] = pending[k];
            pendingIndex[kept] = pendingIndex[k];
            ++kept;
        }
        pending.resize(kept);
        pendingIndex.resize(kept);
        if (anyFailed) nextStart = Clock::now();  // a failure hands its turn on at once
    }
    // Has to come before closePending, which empties pendingIndex.
    for (size_t index : pendingIndex) note(failure, attempts.address(index) + ": timed out");
    closePending();
    return SocketResult::TimedOut;
}
