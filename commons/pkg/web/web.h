// The HTTP server framework: one include for services.
//
//   auto router = std::make_shared<ov::web::Router>();
//   router->Use(RequestLog());
//   auto& api = router->NewGroup("/api/v1");
//   api.GET("/packages/:id", [](ov::web::Request& r, ov::web::ResponseWriter& w) {
//     w.JSON(200, LoadPackage(r.Param("id")));   // blocking: runs on the worker pool
//   });
//   ov::web::ServerOptions options;
//   options.port = 8086;
//   ov::web::Server server(options, router);
//   server.Start();
//   ...
//   server.Shutdown(deadline_ctx);
//
// None of these headers includes Asio or Beast; coroutine code that needs Asio's own
// awaitables uses asio_bridge.h.
#pragma once

#include "commons/pkg/web/blocking.h"
#include "commons/pkg/web/failure.h"
#include "commons/pkg/web/headers.h"
#include "commons/pkg/web/request.h"
#include "commons/pkg/web/response.h"
#include "commons/pkg/web/router.h"
#include "commons/pkg/web/server.h"
#include "commons/pkg/web/stream.h"
#include "commons/pkg/web/task.h"
