# The test game's local profile service, run by the engine as its main loop:
#   --script res://game/multiplayer/local_service.gd -- --store PATH
#   --seed PATH --profile-access PATH --port N
# It serves WebSocket on 127.0.0.1 at the port and answers
# - "health" with the service name, the store path it was given and its
#   protocol;
# - "local_profiles" with the seed manifest's accounts (id and name), but
#   only when the request's "data" holds the access file's token.
# It ends on SIGTERM (the engine's default).
#
# KESTRUNE_TESTGAME_REPORTS names a folder where it keeps
# "service-<pid>.json": what it was given and what each connection did,
# rewritten whole (through a rename) after each event, since the engine's
# standard output may sit in a buffer. KESTRUNE_TESTGAME_STORE_PATH makes it
# answer health with that store path instead, so that it is never this
# save's service.
extends SceneTree

const PROTOCOL = 1

var server = WebSocketServer.new()
var options = {}
var access_token = ""
var accounts = []
var report = {}
var connections = {}


func _init():
	OS.low_processor_usage_mode = true
	options = _options(OS.get_cmdline_args())
	access_token = _access_token(options.get("--profile-access", ""))
	accounts = _seed_accounts(options.get("--seed", ""))
	report = {
		"pid": OS.get_process_id(),
		"args": Array(OS.get_cmdline_args()),
		"options": options,
		"res": ProjectSettings.globalize_path("res://"),
		"access_token_read": access_token != "",
		"seed_accounts": accounts.size(),
		"listening": false,
		"connections": [],
	}
	server.connect("client_connected", self, "_connected")
	server.connect("data_received", self, "_received")
	server.connect("client_close_request", self, "_close_request")
	server.connect("client_disconnected", self, "_disconnected")
	server.bind_ip = "127.0.0.1"
	var port = int(options.get("--port", "0"))
	var error = server.listen(port)
	report["listening"] = error == OK
	if error != OK:
		printerr("local_service: cannot listen on port %d (error %d)" % [port, error])
	_save_report()


func _idle(_delta):
	server.poll()
	return false


# The values after "--" given as "--name value" pairs.
func _options(args):
	var found = {}
	var start = Array(args).find("--")
	if start < 0:
		return found
	var i = start + 1
	while i + 1 < args.size():
		found[args[i]] = args[i + 1]
		i += 2
	return found


func _read_json(path):
	if path == "":
		return null
	var file = File.new()
	if file.open(path, File.READ) != OK:
		printerr("local_service: cannot read " + path)
		return null
	var parsed = JSON.parse(file.get_as_text())
	file.close()
	if parsed.error != OK:
		printerr("local_service: not JSON: " + path)
		return null
	return parsed.result


func _access_token(path):
	var access = _read_json(path)
	if typeof(access) == TYPE_DICTIONARY and typeof(access.get("token")) == TYPE_STRING:
		return access["token"]
	return ""


func _seed_accounts(path):
	var manifest = _read_json(path)
	var found = []
	if typeof(manifest) != TYPE_DICTIONARY or typeof(manifest.get("accounts")) != TYPE_ARRAY:
		return found
	for account in manifest["accounts"]:
		if typeof(account) == TYPE_DICTIONARY:
			found.append({"id": account.get("id"), "name": account.get("name")})
	return found


func _connected(id, _protocol):
	var entry = {"requests": [], "close_code": null, "clean": null}
	connections[id] = entry
	report["connections"].append(entry)
	_save_report()


func _received(id):
	var peer = server.get_peer(id)
	var text = peer.get_packet().get_string_from_utf8()
	var parsed = JSON.parse(text)
	var request = parsed.result if parsed.error == OK else null
	if typeof(request) != TYPE_DICTIONARY:
		request = {}
	var action = str(request.get("action", ""))
	var reply = {"id": request.get("id"), "action": action}
	if action == "health":
		var store = OS.get_environment("KESTRUNE_TESTGAME_STORE_PATH")
		if store == "":
			store = options.get("--store", "")
		reply["ok"] = true
		reply["data"] = {
			"service": "kestrune.local",
			"store_path": store,
			"local_profile_protocol": PROTOCOL,
		}
	elif action == "local_profiles":
		var data = request.get("data")
		var token = data.get("token") if typeof(data) == TYPE_DICTIONARY else null
		if access_token != "" and typeof(token) == TYPE_STRING and token == access_token:
			reply["ok"] = true
			reply["data"] = {"accounts": accounts}
		else:
			reply["ok"] = false
			reply["error"] = "The access token does not match."
	else:
		reply["ok"] = false
		reply["error"] = "Unknown action."
	if connections.has(id):
		connections[id]["requests"].append(action)
	peer.set_write_mode(WebSocketPeer.WRITE_MODE_TEXT)
	peer.put_packet(JSON.print(reply).to_utf8())
	_save_report()


func _close_request(id, code, _reason):
	if connections.has(id):
		connections[id]["close_code"] = code
		_save_report()


func _disconnected(id, was_clean):
	if connections.has(id):
		connections[id]["clean"] = was_clean
		connections.erase(id)
		_save_report()


func _save_report():
	var folder = OS.get_environment("KESTRUNE_TESTGAME_REPORTS")
	var text = JSON.print(report)
	if folder == "":
		print(text)
		return
	var path = folder + "/service-%d.json" % OS.get_process_id()
	var file = File.new()
	if file.open(path + ".part", File.WRITE) != OK:
		printerr("local_service: cannot write " + path)
		return
	file.store_string(text)
	file.close()
	Directory.new().rename(path + ".part", path)
