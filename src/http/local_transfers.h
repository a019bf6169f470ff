#pragma once
// Outbound transfers on the thread that awaits them. A context enabled here
// gets its own curl multi handle (its own connection pool) driven by that
// context's reactor; HttpClient::start(request, executor) with one of its
// executors runs the transfer there, without a hop to the client's curl thread.

namespace boost::asio {
class io_context;
}

namespace velmora::http {

// Requires: exactly one thread runs `context`, and no transfer is started on it
// from a handler of another context. Idempotent. The pool goes when the context
// is destroyed: transfers still running then fail, their connections close.
// Throws what Asio throws when the context's reactor cannot be set up.
void enable_local_transfers(boost::asio::io_context& context);

// Thread-safe. Once no transfer runs on `context`, its engine stops waiting on
// its pooled connections and its timer, so that context.run() can end when the
// rest of its work has. A transfer started later waits as usual again.
void drain_local_transfers(boost::asio::io_context& context);

}  // namespace velmora::http
