#pragma once
// The Docker routes of the page: the containers, a container's folders, and the live log windows' reads
// and stops. Docker's failures reach the page through `docker_error`.
#include <memory>

#include "backend/api/error.hpp"
#include "backend/api/routes.hpp"
#include "backend/docker/docker.hpp"

namespace quorvia::api::docker {

// The detail is the error's text; 503 when Docker cannot be reached, 404 for Docker's own 404 and 502 for
// its other errors and for no answer in time, 422 for anything else (a refused argument included).
[[nodiscard]] ApiError docker_error(const quorvia::docker::DockerError& error);

// GET /api/v1/docker/containers: {"containers": [summaries]}, stopped ones included.
asio::awaitable<Response> containers(std::shared_ptr<State> state, Request request);
// GET /api/v1/docker/containers/{container}/files?path=/etc: the folder listing ("/" without a path).
asio::awaitable<Response> files(std::shared_ptr<State> state, Request request);
// GET /api/v1/docker/follows/{follow_id}?after=N: the follow's new lines; marks it as read.
asio::awaitable<Response> read_follow(std::shared_ptr<State> state, Request request);
// POST /api/v1/docker/follows/{follow_id}/stop: {"stopped": true}; the follow stays readable.
asio::awaitable<Response> stop_follow(std::shared_ptr<State> state, Request request);

}  // namespace quorvia::api::docker
