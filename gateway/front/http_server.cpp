// The status page's connections: one GET, one answer from the page's
// handler, then the connection closes. io thread only.
#include <chrono>
#include <cstdio>
#include <exception>
#include <istream>

#include "host/data/textfile.h"

#include "context.h"

namespace plcgw {

using asio::ip::tcp;

namespace {

// A request head that fills this many bytes without its closing blank line fails the read, and the
// connection closes unanswered.
constexpr std::size_t HTTP_REQUEST_MAX = 8192;
// One deadline for the whole connection: the read and the write share it, since nothing starts the
// timer again.
constexpr unsigned HTTP_TIMEOUT_MS = 5000;

// Its pending handlers hold shared pointers to the connection, so it lives until the last of them
// is gone; the server's list holds only a weak pointer.
class HttpConn : public Closable, public std::enable_shared_from_this<HttpConn> {
public:
    HttpConn(std::shared_ptr<ServerContext> ctx, tcp::socket sock)
        : ctx_(std::move(ctx)), sock_(std::move(sock)), timer_(ctx_->io), in_(HTTP_REQUEST_MAX) {
        // The count follows the object, not the socket: a closed connection still counts until its
        // last handler lets go of it.
        ++ctx_->httpclients;
    }
    ~HttpConn() override { --ctx_->httpclients; }

    void Start() {
        auto self = shared_from_this();
        timer_.expires_after(std::chrono::milliseconds(HTTP_TIMEOUT_MS));
        timer_.async_wait([this, self](std::error_code ec) {
            if (!ec) Close();
        });
        asio::async_read_until(sock_, in_, "\r\n\r\n", [this, self](std::error_code ec, std::size_t) {
            if (ec) return Close();
            std::istream is(&in_);
            std::string method, target;
            is >> method >> target;
            Respond(method, target);
        });
    }

    // May run more than once: the deadline, a failed read, the end of the write and the server all
    // come here, and errors on a closed socket are ignored. Cancelling the timer releases the
    // reference its handler holds, which would otherwise keep the object for the rest of the
    // deadline.
    void Close() override {
        std::error_code ec;
        sock_.shutdown(tcp::socket::shutdown_both, ec);
        sock_.close(ec);
        timer_.cancel();
    }

private:
    void Respond(const std::string& method, std::string target) {
        // The query plays no part in the lookup: "/status.json?t=1" finds the page "/status.json".
        const std::size_t q = target.find('?');
        if (q != std::string::npos) target.erase(q);
        HttpReply r;
        // A request without a readable first line leaves method empty, so it is answered 405 too.
        if (method != "GET" && method != "HEAD") {
            r = {"405 Method Not Allowed", "text/plain", "the status page is read-only\n"};
        } else if (auto p = ctx_->pages.find(target); p != ctx_->pages.end()) {
            r = Page(p->first, p->second);
        } else {
            std::string known;
            for (const auto& page : ctx_->pages) known += (known.empty() ? "" : ", ") + page.first;
            r = {"404 Not Found", "text/plain", "not found: the pages are " + known + "\n"};
        }
        out_ = "HTTP/1.1 " + r.status + "\r\nContent-Type: " + r.type + "\r\nContent-Length: " +
               std::to_string(r.body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
        // HEAD runs the page as GET does, and Content-Length gives the size of the body left out.
        if (method != "HEAD") out_ += r.body;
        auto self = shared_from_this();
        // out_ is a member because the buffer only refers to it: the bytes must stay in place
        // until the write completes.
        asio::async_write(sock_, asio::buffer(out_), [this, self](std::error_code, std::size_t) { Close(); });
    }

    // A page that fails answers 500 and is logged; nothing it throws
    // reaches the io thread, which serves every line's clients.
    HttpReply Page(const std::string& path, const HttpHandler& page) {
        std::string why;
        try {
            return page();
        } catch (const std::exception& e) {
            why = e.what();
        } catch (...) {
            why = "an unknown exception";
        }
        const std::string text = "status page " + path + " failed: " + plchost::Printable(why);
        ctx_->monitor.Error(text);
        // Said on stderr once for each failure, not on every renewal of the page.
        std::string& last = ctx_->pagefailures[path];
        if (last != text) std::fprintf(stderr, "plcrtu serve: %s\n", text.c_str());
        last = text;
        return {"500 Internal Server Error", "text/plain; charset=utf-8", text + "\n"};
    }

    // Declared before timer_, whose initializer reads ctx_->io.
    std::shared_ptr<ServerContext> ctx_;
    tcp::socket sock_;
    asio::steady_timer timer_;
    asio::streambuf in_;
    std::string out_;
};

}  // namespace

std::shared_ptr<Closable> StartHttpConn(std::shared_ptr<ServerContext> ctx, tcp::socket sock) {
    auto c = std::make_shared<HttpConn>(std::move(ctx), std::move(sock));
    // Start needs shared_from_this, which works only once a shared pointer owns the object, so the
    // constructor cannot call it.
    c->Start();
    return c;
}

}  // namespace plcgw
