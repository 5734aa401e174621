#pragma once

#include "config/http_request.h"
#include "ports/types.h"

// The request of http_request.h in its fixed ten-parameter form, over Fetch.
//
// Thread: any thread; calls may run concurrently. The program makes its one call off the GUI
// thread (see ConfigDownload in config_gate.h).
namespace kestrova::config {

// The parameters in their fixed order. A null pointer is an omitted parameter; an omitted
// `cookies` differs from an empty one (see below), the other pointers simply stand for a
// variable the caller does not keep.
//   cookies          in/out. Supplied: sent as a Cookie line when not empty, the process
//                    cookie store is neither read nor written, and on return it holds the
//                    merge of the old text and the received cookies. Omitted: the process
//                    cookie store sends and keeps cookies, as a browser would.
//   receivedCookies  out. The name=value items of the response's Set-Cookie lines.
//   extraHeaders     in/out. Header lines joined by CR LF, without a final CR LF; on return
//                    the lines actually sent, defaults included.
//   responseHeaders  out. The raw response headers of the final response, lines joined by
//                    CR LF; empty when they are 5000 bytes or more.
//   postBytes        in/out. For POST and HEAD the body; when empty it is filled with the
//                    bytes of `postText`.
//   proxy            "host:port"; empty means a direct connection (proxy variables of the
//                    environment are ignored).
// Returns the response body; empty when the request failed before any of it arrived, when it
// was cancelled or when it exceeded the body limit. A URL that is refused before anything is
// prepared (see FetchStatus::NotSent) leaves every variable as it was.
ByteBuffer HttpFetch(const AnsiText& url, HttpMethod method = HttpMethod::Get,
                     const AnsiText& postText = {}, AnsiText* cookies = nullptr,
                     AnsiText* receivedCookies = nullptr, AnsiText* extraHeaders = nullptr,
                     AnsiText* responseHeaders = nullptr, Redirects redirects = Redirects::Follow,
                     ByteBuffer* postBytes = nullptr, const AnsiText& proxy = {});

// The same request with transport settings of the caller's: time-outs, body limit, an extra
// CA file, and a stop token for cancelling from another thread.
ByteBuffer HttpFetch(const FetchOptions& options, const AnsiText& url,
                     HttpMethod method = HttpMethod::Get, const AnsiText& postText = {},
                     AnsiText* cookies = nullptr, AnsiText* receivedCookies = nullptr,
                     AnsiText* extraHeaders = nullptr, AnsiText* responseHeaders = nullptr,
                     Redirects redirects = Redirects::Follow, ByteBuffer* postBytes = nullptr,
                     const AnsiText& proxy = {});

}  // namespace kestrova::config
