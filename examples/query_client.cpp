// An application that uses a Brindle server through the access components:
// a remote session logs in over TCP, a database kept in the server's memory
// is created, a table is filled through a query with parameters and read
// back through another one.
//
//   brindle-query-client [host [port [user]]]
//
// host defaults to 127.0.0.1, port to 12010, user to Administrator; the
// password comes from the environment variable BRN_PASSWORD, so that it does
// not show in the process list. Exits 0 when every step worked, 1 with the
// engine's error code and message otherwise.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "clientserver/components/component_error.h"
#include "clientserver/components/database_component.h"
#include "clientserver/components/query_component.h"
#include "clientserver/components/session_component.h"

namespace {

void Run(const std::string& host, int port, const std::string& user, const std::string& password) {
  using namespace brn;
  // The session component names the server and the login; it uses the
  // process's engine component (see main), which starts as a client engine
  // when the session opens.
  TBRNSession session(nullptr);
  session.SetSessionName("Example");
  session.SetSessionType(stRemote);
  session.SetRemoteAddress(host);
  session.SetRemotePort(port);
  session.SetLoginUser(user);
  session.SetLoginPassword(password);
  session.Open();

  // A session's statements run on the server's configuration.
  session.Execute("CREATE DATABASE Example IN MEMORY");

  // A database component: its name is what queries refer to, Database the
  // server's database it opens.
  TBRNDatabase database(nullptr);
  database.SetSessionName("Example");
  database.SetDatabaseName("ExampleDb");
  database.SetDatabase("Example");
  database.Open();
  database.Execute(
      "CREATE TABLE Items (ID INTEGER NOT NULL, Name VARCHAR(20), Qty INTEGER, PRIMARY KEY (ID))");

  // One prepared INSERT, run with new parameter values for every row.
  TBRNQuery insert(nullptr);
  insert.SetSessionName("Example");
  insert.SetDatabaseName("ExampleDb");
  insert.SetSQLText("INSERT INTO Items VALUES (:ID, :Name, :Qty)");
  const struct {
    int32_t Id;
    const char* Name;
    int32_t Qty;
  } items[] = {{1, "anchor", 4}, {2, "buoy", 12}, {3, "cleat", 30}};
  for (const auto& item : items) {
    insert.Params.FindParam("ID")->SetValue(TVariant::FromInteger(item.Id));
    insert.Params.FindParam("Name")->SetValue(TVariant::FromString(item.Name));
    insert.Params.FindParam("Qty")->SetValue(TVariant::FromInteger(item.Qty));
    insert.ExecSQL();
  }

  // A SELECT opens the query over its result; the rows are read in order.
  TBRNQuery select(nullptr);
  select.SetSessionName("Example");
  select.SetDatabaseName("ExampleDb");
  select.SetSQLText("SELECT ID, Name, Qty FROM Items WHERE Qty >= :Least ORDER BY ID");
  select.Params.FindParam("Least")->SetValue(TVariant::FromInteger(10));
  select.Open();
  for (; !select.GetEof(); select.Next()) {
    std::cout << select.FieldByName("ID").GetAsInteger() << ' '
              << select.FieldByName("Name").GetAsString() << ' '
              << select.FieldByName("Qty").GetAsInteger() << '\n';
  }
  select.Close();

  database.Close();
  session.Execute("DROP DATABASE Example");
  session.Close();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string host = argc > 1 ? argv[1] : "127.0.0.1";
  const int port = argc > 2 ? std::atoi(argv[2]) : 12010;
  const std::string user = argc > 3 ? argv[3] : "Administrator";
  const char* password = std::getenv("BRN_PASSWORD");
  // The process's engine component and its session "Default" exist from
  // here to EndComponents; the engine stops when its last component goes.
  brn::StartComponents();
  int exitCode = 0;
  try {
    Run(host, port, user, password != nullptr ? password : "");
  } catch (const brn::EBRNError& error) {
    // Engine failures keep the engine's code and message.
    std::cerr << "error " << error.ErrorCode << ": " << error.what() << '\n';
    exitCode = 1;
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << '\n';
    exitCode = 1;
  }
  brn::EndComponents();
  return exitCode;
}
