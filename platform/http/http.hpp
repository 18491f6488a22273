// The HTTP layer: an asynchronous HTTP/1.1 client, its responses, URL helpers and errors.
//
//   http::AsyncClient client({.base_url = "http://127.0.0.1:8000"});
//   auto r = co_await client.get("memories/" + http::encode_path_segment(id));
//   r.raise_for_status();
#pragma once

#include "http/client.hpp"
#include "http/delivery.hpp"
#include "http/errors.hpp"
#include "http/response.hpp"
#include "http/url.hpp"
