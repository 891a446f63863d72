/*
 * Runs one package query. Process starts ProcessOnce on its own task with shared channels.
 * ProcessOnce runs the parser on another task while the executor fills a buffered line channel; it
 * then sends the root error, if any, closes the error channel and joins the parser. NewProcessor
 * builds a Processor only when the command is on the search path.
 */
#include "packageinfo/processor/processor.h"

#include "runtime/log.h"
#include "runtime/strings.h"

namespace deep::processor {

void Processor::ProcessOnce(const runtime::Context& ctx, RecordChan& records,
                            runtime::Chan<runtime::Error>& errs) {
  runtime::Chan<std::string> lines(kStreamBuffer);
  runtime::Task parse = runtime::Go("pkg-parse", [&] { parser->Parse(ctx, lines, records); });
  // Execute closes lines in every case, which lets the parser end.
  runtime::Error err = executor->Execute(ctx, kQueryUser, lines);
  if (err) {
    runtime::log::Print(runtime::Sprintf("Errors executing command. %s\n", err.Text().c_str()));
    // Send on the unbuffered channel waits for a reader or for the context to end.
    if (!suppressExecutorErrors) errs.Send(err.Root(), ctx.Token());
  }
  errs.Close();
  parse.join();
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // Splitting "a###b" on "###" gives {"a", "b"}; an empty s gives one empty field.
  for (size_t at; (at = s.find(sep)) != std::string_view::npos; s.remove_prefix(at + sep.size())) {
    out.push_back(s.substr(0, at));
  }
  out.push_back(s);
  return out;
}

runtime::Error NewProcessor(std::string manager, std::unique_ptr<executor::CommandExecutor> exec,
                            std::unique_ptr<Parser> parser, std::unique_ptr<Processor>& out) {
  if (!exec->LookPath()) return runtime::Error::New(exec->Command + " not found on the search path");
  out = std::make_unique<Processor>();
  out->executor = std::move(exec);
  out->PackageManager = std::move(manager);
  out->parser = std::move(parser);
  return {};
}

Query Process(const runtime::Context& ctx, Processor& p) {
  // The task holds its own references to the channels, so they outlive a dropped Query.
  Query q{std::make_shared<RecordChan>(kStreamBuffer), std::make_shared<runtime::Chan<runtime::Error>>(0), {}};
  q.task = runtime::Go("pkg-query", [ctx, &p, records = q.records, errs = q.errs] {
    p.ProcessOnce(ctx, *records, *errs);
  });
  return q;
}

}  // namespace deep::processor
