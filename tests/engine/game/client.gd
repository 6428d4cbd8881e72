# The test game's client: reads the four variables the launcher gives it,
# asks the local profile service for its accounts, first with a token that
# is not the access file's (which the service must refuse), then with the
# access file's token, and reports what it saw and where its window is.
#
# The report, "client-<pid>.json" in the folder KESTRUNE_TESTGAME_REPORTS
# names (its standard output otherwise), is written once both answers are
# in, or when the exchange fails. It never holds the token. The window's
# title carries the pid, so that the report and the window can be matched.
# The client then keeps running, as a game would, until it is ended.
extends Node

const VARIABLES = [
	"KESTRUNE_LOCAL_PROFILES",
	"KESTRUNE_SERVER_URL",
	"KESTRUNE_LOCAL_DATA_DIR",
	"KESTRUNE_LOCAL_SETTINGS",
]
# Frames to let the window settle before its geometry is read.
const SETTLE_FRAMES = 10

var socket = WebSocketClient.new()
var token = ""
var replies = []
var report = {}
var frames = 0
var reported = false


func _ready():
	OS.set_window_title("Kestrune Test Client %d" % OS.get_process_id())
	var env = {}
	for name in VARIABLES:
		env[name] = OS.get_environment(name) if OS.has_environment(name) else null
	report = {
		"pid": OS.get_process_id(),
		"env": env,
		"session_variable": OS.has_environment("KESTRUNE_LOCAL_SESSION"),
		"res": ProjectSettings.globalize_path("res://"),
		"error": null,
	}
	token = _access_token(OS.get_environment("KESTRUNE_LOCAL_PROFILES"))
	report["access_token_read"] = token != ""
	socket.connect("connection_established", self, "_established")
	socket.connect("connection_error", self, "_failed", ["connection error"])
	socket.connect("connection_closed", self, "_closed")
	socket.connect("data_received", self, "_received")
	var error = socket.connect_to_url(OS.get_environment("KESTRUNE_SERVER_URL"))
	if error != OK:
		_failed("cannot connect (error %d)" % error)


func _process(_delta):
	frames += 1
	socket.poll()
	if not reported and frames >= SETTLE_FRAMES and (replies.size() == 2 or report["error"] != null):
		_write_report()


func _access_token(path):
	var file = File.new()
	if path == "" or file.open(path, File.READ) != OK:
		return ""
	var parsed = JSON.parse(file.get_as_text())
	file.close()
	if parsed.error != OK or typeof(parsed.result) != TYPE_DICTIONARY:
		return ""
	var found = parsed.result.get("token")
	return found if typeof(found) == TYPE_STRING else ""


func _send(id, with_token):
	var peer = socket.get_peer(1)
	peer.set_write_mode(WebSocketPeer.WRITE_MODE_TEXT)
	var request = {"id": id, "action": "local_profiles", "data": {"token": with_token}}
	peer.put_packet(JSON.print(request).to_utf8())


func _established(_protocol):
	# A token of the usual length that is surely not the access file's.
	var wrong = ""
	for _i in range(44):
		wrong += "x"
	_send("client-wrong-token", wrong)


func _received():
	var parsed = JSON.parse(socket.get_peer(1).get_packet().get_string_from_utf8())
	replies.append(parsed.result if parsed.error == OK else null)
	if replies.size() == 1:
		_send("client-profiles", token)
	elif replies.size() == 2:
		report["refused"] = replies[0]
		report["profiles"] = replies[1]
		socket.disconnect_from_host(1000)


func _closed(_was_clean):
	if replies.size() < 2:
		_failed("connection closed after %d replies" % replies.size())


func _failed(what):
	if report["error"] == null:
		report["error"] = what


func _write_report():
	reported = true
	report["window"] = {
		"x": OS.window_position.x,
		"y": OS.window_position.y,
		"width": OS.window_size.x,
		"height": OS.window_size.y,
	}
	var text = JSON.print(report)
	var folder = OS.get_environment("KESTRUNE_TESTGAME_REPORTS")
	if folder == "":
		print(text)
		return
	var path = folder + "/client-%d.json" % OS.get_process_id()
	var file = File.new()
	if file.open(path + ".part", File.WRITE) != OK:
		printerr("client: cannot write " + path)
		return
	file.store_string(text)
	file.close()
	Directory.new().rename(path + ".part", path)
