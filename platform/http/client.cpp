/*
 * Runs HTTP transfers on one background thread that owns libcurl's multi handle. Start prepares a
 * transfer on the caller's thread and queues it; the loop adds it to libcurl, whose callbacks pass
 * the status and headers, then the body, to the handlers, and Finish reports the end once. Abort
 * goes through a queue as well. Fetch and FetchHead are blocking calls built on Start, which wait
 * on a shared record that their handlers fill in.
 */
#include "http/client.h"

#include "http/curl_loader.h"
#include "http/headers.h"

#include <curl/curl.h>

#include <condition_variable>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tmsh::http {

// Shared by the caller, the loop's queues and its map of running transfers. Once queued, its state
// and its easy handle belong to the loop thread.
class Transfer {
public:
    Request request;
    Handlers handlers;
    CURL *easy = nullptr;
    curl_slist *header_list = nullptr;
    // Holds the fields of the latest response; OnHeader empties it at each status line.
    Headers response_headers;
    long status = 0;
    bool response_delivered = false;
    // Lets the loop report "aborted" when a handler said stop, since libcurl itself would report a
    // write error.
    bool aborted_by_handler = false;
    bool finished = false;
    std::string refusal;  // why the request cannot be sent at all
    // libcurl writes into this buffer, so it must live as long as the easy handle. If it is still
    // empty after a failure, the loop uses the general text for the code.
    char error_buffer[CURL_ERROR_SIZE] = {0};

    ~Transfer() {
        // The handle goes first because it still points at the header list, which libcurl does not
        // copy.
        if (easy) curl_easy_cleanup(easy);
        if (header_list) curl_slist_free_all(header_list);
    }

    // Hands the status and headers over once, before the body.
    bool DeliverResponse() {
        if (response_delivered) return true;
        // Set before the handler runs, so that it is called once whatever it answers.
        response_delivered = true;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (handlers.response && !handlers.response(status, response_headers)) {
            aborted_by_handler = true;
            return false;
        }
        return true;
    }
};

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Header lines arrive with their line end, so the right side also loses CR and LF.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// libcurl calls this once per header line, without a terminating NUL, so the length has to come
// from size * n. Returning any other count would make the transfer fail.
size_t OnHeader(char *data, size_t size, size_t n, void *user) {
    auto *t = static_cast<Transfer *>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        t->response_headers.clear();  // a new response (after 100 Continue or a redirect)
        return size * n;
    }
    size_t colon = line.find(':');
    // The blank line that ends the headers has no colon and is passed over.
    if (colon != std::string_view::npos) {
        AddField(t->response_headers, LowerCase(Trim(line.substr(0, colon))), Trim(line.substr(colon + 1)));
    }
    return size * n;
}

size_t OnBody(char *data, size_t size, size_t n, void *user) {
    auto *t = static_cast<Transfer *>(user);
    // The first piece of the body shows that the headers are complete, so the response is handed
    // over here. Returning 0 for bytes received makes libcurl end the transfer.
    if (!t->DeliverResponse()) return 0;
    if (t->handlers.body && !t->handlers.body(std::string_view(data, size * n))) {
        t->aborted_by_handler = true;
        return 0;
    }
    return size * n;
}

// Other threads touch just the two queues and wake the loop; adding, running and removing
// transfers in libcurl happens on its own thread, as a multi handle must not be used from two
// threads at once.
class Loop {
public:
    static Loop &Get() {
        // Not destroyed, because the detached thread goes on using it until the process ends.
        static Loop &loop = *new Loop;
        return loop;
    }

    void Add(std::shared_ptr<Transfer> t) {
        {
            std::lock_guard lock(mu_);
            adds_.push_back(std::move(t));
        }
        Wake();
    }

    void Remove(std::shared_ptr<Transfer> t) {
        {
            std::lock_guard lock(mu_);
            aborts_.push_back(std::move(t));
        }
        Wake();
    }

    void Wake() {
        // curl_multi_wakeup may be called from any thread. multi_ is set before the thread starts
        // and does not change afterwards, so it is read here without the lock.
        if (multi_) {
            curl_multi_wakeup(multi_);
        } else {
            idle_.notify_all();
        }
    }

    std::thread::id thread_id() const { return thread_id_; }

private:
    Loop() {
        // Global setup and the multi handle come before the thread, which uses them at once.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        std::thread t([this] { Run(); });
        thread_id_ = t.get_id();
        t.detach();
    }

    void Run() {
        for (;;) {
            std::deque<std::shared_ptr<Transfer>> adds, aborts;
            {
                std::lock_guard lock(mu_);
                // The queues are emptied into locals so that handlers run without mu_ held; a
                // handler can then call Start or Abort without deadlock.
                adds.swap(adds_);
                aborts.swap(aborts_);
            }
            // Additions go before aborts, so a transfer started and aborted within one round is
            // already in running_ when its abort is looked up.
            for (auto &t : adds) {
                if (!t->refusal.empty()) {
                    Finish(t, t->refusal);
                } else if (!multi_ || !t->easy) {
                    Finish(t, "libcurl is not available: " + tmsh::curl::LoadError());
                } else if (curl_multi_add_handle(multi_, t->easy) == CURLM_OK) {
                    running_.emplace(t->easy, t);
                } else {
                    Finish(t, "cannot start the HTTP transfer");
                }
            }
            for (auto &t : aborts) {
                auto it = running_.find(t->easy);
                // The transfer has already ended or did not get to run, so there is nothing to
                // stop.
                if (it == running_.end()) continue;
                curl_multi_remove_handle(multi_, t->easy);
                running_.erase(it);
                Finish(t, "aborted");
            }
            int still = 0;
            curl_multi_perform(multi_, &still);
            int left = 0;
            while (CURLMsg *msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto it = running_.find(msg->easy_handle);
                if (it == running_.end()) continue;
                // Holds the transfer past its removal from the map, which may have had the last
                // reference.
                auto t = it->second;
                // Read before the handle is removed, since libcurl's message is not valid after
                // that.
                CURLcode code = msg->data.result;
                curl_multi_remove_handle(multi_, t->easy);
                running_.erase(it);
                std::string error;
                if (code == CURLE_OK) {
                    // A response without a body does not reach OnBody, so its status and headers
                    // are delivered here.
                    if (!t->DeliverResponse()) error = "aborted";
                } else if (t->aborted_by_handler) {
                    error = "aborted";
                } else {
                    error = t->error_buffer[0] ? t->error_buffer : curl_easy_strerror(code);
                }
                Finish(t, error);
            }
            if (multi_) {
                // Sleeps until there is network activity, a wakeup or a second has passed.
                curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
            } else {
                std::unique_lock lock(mu_);
                // Without libcurl nothing is running that could be aborted, so new transfers alone
                // end the wait early; each is then finished with an error.
                idle_.wait_for(lock, std::chrono::seconds(1), [this] { return !adds_.empty(); });
            }
        }
    }

    // Runs on the loop thread. An empty error means success, and `done` is the last handler
    // called.
    static void Finish(const std::shared_ptr<Transfer> &t, const std::string &error) {
        if (t->finished) return;
        t->finished = true;
        if (t->handlers.done) t->handlers.done(error);
        t->handlers = Handlers();  // drop what the handlers hold
    }

    CURLM *multi_ = nullptr;
    // Guards adds_ and aborts_.
    std::mutex mu_;
    std::condition_variable idle_;  // waits of a loop without libcurl
    std::deque<std::shared_ptr<Transfer>> adds_, aborts_;
    // Used by the loop thread alone. Its references keep each transfer alive while libcurl holds
    // raw pointers to it.
    std::map<CURL *, std::shared_ptr<Transfer>> running_;
    std::thread::id thread_id_;
};

}  // namespace

// Returns without waiting. Failures found here are not thrown but recorded and queued, so they
// reach the `done` handler on the loop thread like any other end.
std::shared_ptr<Transfer> Start(Request request, Handlers handlers) {
    Loop &loop = Loop::Get();
    auto t = std::make_shared<Transfer>();
    t->request = std::move(request);
    t->handlers = std::move(handlers);
    // A line break in a header would end it and begin another of the
    // sender's choosing (a token from a server, a value from a script).
    for (auto &[name, value] : t->request.headers) {
        if (!ValidHeaderName(name) || !ValidHeaderValue(value)) {
            t->refusal = "the request header \"" + name + "\" holds characters a header cannot carry";
            loop.Add(t);
            return t;
        }
    }
    t->easy = curl_easy_init();
    CURL *e = t->easy;
    // The loop sees the missing handle and reports that libcurl is not available.
    if (!e) {
        loop.Add(t);
        return t;
    }
    curl_easy_setopt(e, CURLOPT_URL, t->request.url.c_str());
    // Keeps libcurl from using signals for timeouts, which does not go well with several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    // A URL of another scheme, such as file, makes the transfer fail.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Set on every transfer, empty included (libcurl copies both), so that
    // libcurl never reads proxy variables from the environment on its thread.
    std::string proxy(t->request.proxy.For(t->request.url));
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, t->request.proxy.no_proxy.c_str());
    // A timeout of zero or less sets no limit. Half a millisecond becomes 1 ms.
    if (t->request.timeout.count() > 0) {
        // Rounded up: to libcurl a limit of 0 ms is no limit at all.
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(t->request.timeout).count()));
    }
    if (t->request.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying, so the body must stay unchanged in the
        // transfer until its end. The size is given explicitly because the body may hold NUL
        // bytes.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request.body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request.body.size()));
    } else if (t->request.method != "GET") {
        // Replaces just the method word; GET is libcurl's default and needs no option.
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->request.method.c_str());
    }
    // No "Expect: 100-continue" round trip for large bodies.
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    for (auto &[name, value] : t->request.headers) {
        std::string line = name + ": " + value;
        if (value.empty()) line = name + ";";  // curl's form for a header with an empty value
        // The list copies each line, so the temporary string may go.
        t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    // Must come last: from here on the loop thread may be using the handle, so no option can be
    // set after it.
    loop.Add(t);
    return t;
}

// Returns at once. Handlers may still be called until the loop takes up the request; then `done`
// receives "aborted", unless the transfer had already ended.
void Abort(const std::shared_ptr<Transfer> &transfer) {
    if (transfer) Loop::Get().Remove(transfer);
}

namespace {

// How long a blocking fetch outlasts its transfer's limit before it gives up
// on the transfer: libcurl keeps the limit, and this bounds the wait should
// it ever not (a transfer it holds back while it waits for a connection).
constexpr Duration kFetchGrace = std::chrono::seconds(1);

// Held through a shared pointer by the waiting caller and by the handlers, because a caller that
// gives up leaves while the handlers may still run.
struct FetchWait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // Tells a usable answer from a mere end: `done` is set in both cases.
    bool answered = false;
    std::string error;
    Response response;
};

void CheckBlockingFetch(const Request &request, const char *what) {
    // Waiting on the HTTP thread would block the loop that has to deliver the answer.
    if (OnHttpThread()) throw std::logic_error(std::string("http::") + what + " called on the HTTP thread");
    if (request.timeout.count() <= 0) throw std::logic_error(std::string("http::") + what + " needs a time limit");
}

// Starts the transfer and waits for its end; throws when it ended without
// an answer or outlasted its limit.
void StartAndAwait(Request request, Handlers handlers, const std::shared_ptr<FetchWait> &wait) {
    using Clock = std::chrono::steady_clock;
    // Read before the request is moved away. With a limit of 30 s the wait lasts up to 31 s.
    Duration limit = request.timeout;
    Clock::time_point now = Clock::now();
    // Saturated: a limit of centuries must not wrap into the past.
    Clock::time_point give_up =
        limit >= Clock::time_point::max() - now - kFetchGrace ? Clock::time_point::max() : now + limit + kFetchGrace;
    std::shared_ptr<Transfer> transfer = Start(std::move(request), std::move(handlers));
    std::unique_lock lock(wait->mu);
    // The condition is tested before sleeping, so a transfer that ended before the lock was taken
    // is not missed.
    if (!wait->cv.wait_until(lock, give_up, [&] { return wait->done; })) {
        lock.unlock();
        Abort(transfer);
        throw std::runtime_error("no answer within " +
                                 std::to_string(std::chrono::ceil<std::chrono::milliseconds>(limit).count()) + " ms");
    }
    // In Fetch an error rules out an answer; FetchHead counts as answered once the headers are in,
    // whatever error follows.
    if (!wait->answered) throw std::runtime_error(wait->error);
}

}  // namespace

Response Fetch(Request request, size_t max_body) {
    CheckBlockingFetch(request, "Fetch");
    auto wait = std::make_shared<FetchWait>();
    Handlers handlers;
    // Writes without the lock: the waiting thread reads the response after `done` is set under the
    // lock, and that comes after all other handlers.
    handlers.response = [wait](long status, const Headers &headers) {
        wait->response.status = status;
        wait->response.headers = headers;
        return true;
    };
    handlers.body = [wait, max_body](std::string_view bytes) {
        // A body of exactly max_body bytes passes. With a limit of 10 and 8 bytes held, a piece of
        // 3 is refused whole and ends the transfer.
        if (wait->response.body.size() + bytes.size() > max_body) {
            wait->error = "response body exceeds " + std::to_string(max_body) + " bytes";
            return false;
        }
        wait->response.body.append(bytes);
        return true;
    };
    handlers.done = [wait](const std::string &error) {
        std::lock_guard lock(wait->mu);
        // Keeps the message about the size, which the loop's plain "aborted" would otherwise
        // replace.
        if (wait->error.empty()) wait->error = error;
        wait->answered = wait->error.empty();
        wait->done = true;
        wait->cv.notify_all();
    };
    StartAndAwait(std::move(request), std::move(handlers), wait);
    return std::move(wait->response);
}

Response FetchHead(Request request) {
    CheckBlockingFetch(request, "FetchHead");
    auto wait = std::make_shared<FetchWait>();
    Handlers handlers;
    handlers.response = [wait](long status, const Headers &headers) {
        std::lock_guard lock(wait->mu);
        wait->response.status = status;
        wait->response.headers = headers;
        // Set before the transfer is stopped on purpose, so the "aborted" that follows does not
        // count as a failure.
        wait->answered = true;
        return false;  // the body is not wanted
    };
    handlers.done = [wait](const std::string &error) {
        std::lock_guard lock(wait->mu);
        wait->error = error;
        wait->done = true;
        wait->cv.notify_all();
    };
    StartAndAwait(std::move(request), std::move(handlers), wait);
    return std::move(wait->response);
}

// Starts the loop if it is not running yet, since Get creates it on first use.
bool OnHttpThread() { return std::this_thread::get_id() == Loop::Get().thread_id(); }

}  // namespace tmsh::http
